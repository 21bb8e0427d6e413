// SPDX-License-Identifier: Apache-2.0
// meminfo as lines, and the used share of memory computed from it.
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "readings/cpu_memory.h"

namespace {

constexpr std::string_view Kept[] = {"MemTotal", "MemFree", "Buffers", "Cached", "SReclaimable"};

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && fuzz::isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && fuzz::isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a line in the form the kernel writes ("MemFree:  123 kB"),
// with at most 15 digits so that the bytes cannot overflow; -1 otherwise.
long long plainValue(std::string_view value) {
  value = trimmed(value);
  if (value.size() >= 3 && value.substr(value.size() - 3) == " kB") value.remove_suffix(3);
  if (!isDigits(value) || value.size() > 15) return -1;
  long long kib = 0;
  for (char c : value) kib = kib * 10 + (c - '0');
  return kib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::asText(data, size);
  std::vector<std::string> lines = base::splitLines(input);
  auto counters = readings::parseMeminfo(lines);

  // A reference for inputs whose kept lines are all in the kernel's form:
  // they must be accepted, the last line of each key giving its value.
  bool plain = true;
  uint64_t want[5] = {};
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) continue;
    std::string_view key = trimmed(std::string_view(line).substr(0, colon));
    for (size_t k = 0; k < 5; ++k) {
      if (key != Kept[k]) continue;
      long long kib = plainValue(std::string_view(line).substr(colon + 1));
      if (kib < 0) {
        plain = false;
      } else {
        want[k] = static_cast<uint64_t>(kib) * 1024;
      }
    }
  }

  if (!counters.ok()) {
    FUZZ_CHECK(!plain);
    FUZZ_CHECK(counters.error().Message.find("meminfo: malformed value in \"") == 0);
    return 0;
  }
  const readings::MemoryCounters& c = *counters;
  const uint64_t got[5] = {c.MemTotal, c.MemFree, c.Buffers, c.Cached, c.SReclaimable};
  for (size_t k = 0; k < 5; ++k) {
    FUZZ_CHECK(got[k] % 1024 == 0);
    if (plain) FUZZ_CHECK(got[k] == want[k]);
  }

  auto percent = readings::memoryUsedPercent(c);
  FUZZ_CHECK(percent.ok() == (c.MemTotal != 0));
  if (percent.ok()) FUZZ_CHECK(*percent >= 0 && *percent <= 100);
  return 0;
}
