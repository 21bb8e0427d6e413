// SPDX-License-Identifier: Apache-2.0
// Processor and memory load, from Proc/stat (the aggregate "cpu" line) and
// Proc/meminfo of the host tree.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "readings/host_tree.h"

namespace readings {

// The aggregate processor time counters of the "cpu" line, in seconds.
struct CpuTimes {
  double User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0,
         Steal = 0, Guest = 0, GuestNice = 0;

  bool operator==(const CpuTimes&) const = default;
};

// The busy share of all processors since the previous call, as a list that is
// empty (first call, a failed reading now or at the previous call) or holds
// one percentage in [0, 100]. Every call replaces the baseline, also with a
// failed reading. Process-wide; called from the main thread.
std::vector<double> sampleCpuPercent(const HostTree& tree);

// The used share of physical memory in percent. Fails when meminfo cannot be
// read, holds a malformed counter, or gives MemTotal 0; the cycle then
// reports 0.
base::Result<double> readMemoryUsedPercent(const HostTree& tree);

// The state behind sampleCpuPercent, so tests can keep their own baseline.
class CpuSampler {
 public:
  std::vector<double> sample(const HostTree& tree);

 private:
  std::mutex mutex_;
  std::optional<std::vector<CpuTimes>> baseline_;
};

// Parsing steps, exposed for tests.

// One reading of the counters: the first line of Proc/stat through
// parseCpuLine; no entry when the file cannot be read or the line is unusable.
std::vector<CpuTimes> readCpuTimes(const HostTree& tree);

// The reading of the first line of stat: no entry when it is unusable (fewer
// than 8 fields, a first field not starting with "cpu", or a counter that is
// not a finite decimal number). Counters are in clock ticks (100 a second).
std::vector<CpuTimes> parseCpuLine(std::string_view line);

// One percentage per entry when both readings hold the same number of
// entries, else none.
std::vector<double> cpuPercent(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after);

struct MemoryCounters {
  uint64_t MemTotal = 0, MemFree = 0, Buffers = 0, Cached = 0, SReclaimable = 0;

  bool operator==(const MemoryCounters&) const = default;
};

// Counters in bytes from meminfo's "Key: value kB" lines; missing keys are 0,
// lines that do not split into exactly two parts at ':' are skipped. Fails on
// a malformed or overflowing value of a kept key.
base::Result<MemoryCounters> parseMeminfo(const std::vector<std::string>& lines);

// Used / MemTotal x 100 with Used = MemTotal - MemFree - Buffers - Cached -
// SReclaimable, 0 when that would go below 0. Fails when MemTotal is 0.
base::Result<double> memoryUsedPercent(const MemoryCounters& counters);

}  // namespace readings
