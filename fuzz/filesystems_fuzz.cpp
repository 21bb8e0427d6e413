// SPDX-License-Identifier: Apache-2.0
// The list of registered file-system types, and which of them are physical.
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "readings/disk_usage.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::asText(data, size);
  std::vector<std::string> lines = base::splitLines(input);
  std::vector<std::string> physical = readings::parseFilesystems(lines);

  // Each line gives at most one type: the line itself trimmed when it does not
  // start with "nodev", and zfs for "nodev<anything>\tzfs" with a single tab.
  std::vector<std::string> want;
  for (std::string_view line : lines) {
    if (line.substr(0, 5) == "nodev") {
      size_t tab = line.find('\t');
      if (tab != std::string_view::npos && line.rfind('\t') == tab && line.substr(tab + 1) == "zfs") want.emplace_back("zfs");
      continue;
    }
    size_t b = 0, e = line.size();
    while (b < e && fuzz::isSpace(line[b])) ++b;
    while (e > b && fuzz::isSpace(line[e - 1])) --e;
    if (e > b) want.emplace_back(line.substr(b, e - b));
  }
  FUZZ_CHECK(physical == want);
  for (const std::string& type : physical) {
    FUZZ_CHECK(!type.empty());
    FUZZ_CHECK(!fuzz::isSpace(type.front()) && !fuzz::isSpace(type.back()));
  }
  return 0;
}
