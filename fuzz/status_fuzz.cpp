// SPDX-License-Identifier: Apache-2.0
// The Name line of a process's status file.
#include <string>

#include "fuzz/fuzz_check.h"
#include "readings/process_names.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string status(fuzz::asText(data, size));
  std::string name = readings::parseStatusName(status);

  // The first line whose key (text before its first tab, colons at its end
  // dropped) is "Name" gives the value, spaces and tabs trimmed.
  std::string want;
  size_t pos = 0;
  while (pos <= status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string::npos) end = status.size();
    std::string line = status.substr(pos, end - pos);
    pos = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    size_t keyEnd = tab;
    while (keyEnd > 0 && line[keyEnd - 1] == ':') --keyEnd;
    if (line.compare(0, keyEnd, "Name") != 0 || keyEnd != 4) continue;
    size_t b = tab + 1, e = line.size();
    while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    want = line.substr(b, e - b);
    break;
  }
  FUZZ_CHECK(name == want);
  FUZZ_CHECK(name.find('\n') == std::string::npos);
  FUZZ_CHECK(status.find(name) != std::string::npos);
  return 0;
}
