// SPDX-License-Identifier: Apache-2.0
// Two readings of the aggregate line of stat (the input split at its first
// line feed), and the busy share between them.
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "readings/cpu_memory.h"

namespace {

// Every counter of an accepted line is the finite decimal number its field
// spells, in seconds; a line is accepted only with 8 or more fields and a
// first field starting with "cpu".
void checkLine(std::string_view line, const std::vector<readings::CpuTimes>& parsed) {
  FUZZ_CHECK(parsed.size() <= 1);
  if (parsed.empty()) return;
  std::vector<std::string_view> fields = base::splitFields(line);
  FUZZ_CHECK(fields.size() >= 8);
  FUZZ_CHECK(fields[0].substr(0, 3) == "cpu");
  const readings::CpuTimes& t = parsed[0];
  const double columns[] = {t.User, t.Nice, t.System, t.Idle, t.Iowait, t.Irq, t.Softirq, t.Steal, t.Guest, t.GuestNice};
  for (size_t i = 0; i < 10; ++i) {
    FUZZ_CHECK(std::isfinite(columns[i]));
    if (i + 1 >= fields.size()) {
      FUZZ_CHECK(columns[i] == 0);
      continue;
    }
    std::string field(fields[i + 1]);
    for (char c : field) FUZZ_CHECK((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-');
    char* end = nullptr;
    double want = std::strtod(field.c_str(), &end);
    FUZZ_CHECK(end == field.c_str() + field.size());
    FUZZ_CHECK(columns[i] == want / 100);
  }
}

void checkPercent(const std::vector<readings::CpuTimes>& before, const std::vector<readings::CpuTimes>& after) {
  std::vector<double> percent = readings::cpuPercent(before, after);
  FUZZ_CHECK(percent.size() == (before.size() == after.size() ? after.size() : 0));
  for (double p : percent) FUZZ_CHECK(p >= 0 && p <= 100);  // also false for NaN
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = fuzz::asText(data, size);
  size_t feed = input.find('\n');
  std::string_view first = input.substr(0, feed);
  std::string_view second = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);

  std::vector<readings::CpuTimes> a = readings::parseCpuLine(first);
  std::vector<readings::CpuTimes> b = readings::parseCpuLine(second);
  checkLine(first, a);
  checkLine(second, b);
  checkPercent(a, b);
  checkPercent(b, a);
  checkPercent(a, a);
  return 0;
}
