// SPDX-License-Identifier: Apache-2.0
#include "readings/cpu_memory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace readings {
namespace {

// Columns of the aggregate line of stat:
//   cpu  4174 0 3519 76486 209 0 86 0 0 0
// Kernels before 2.6.11 stop after softirq; steal, guest and guest_nice came
// later, one by one.
enum CpuField : size_t {
  Label = 0,
  User = 1,
  Nice,
  System,
  Idle,
  Iowait,
  Irq,
  Softirq,
  Steal,
  Guest,
  GuestNice,
  MinCpuFields = 8,
};

// USER_HZ: the unit of stat's counters on every architecture the kernel
// exports to user space, whatever the internal tick rate.
constexpr double TicksPerSecond = 100;

// A whole field as a finite decimal number; from_chars would take "inf" and
// "nan", which no counter can be.
bool parseCounter(std::string_view field, double& out) {
  double value = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return false;
  out = value / TicksPerSecond;
  return true;
}

// Guest time is already counted in user and nice; it is added and taken away
// again so the total stays plain wall time on all processors.
double totalTime(const CpuTimes& t) {
  double total = t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal +
                 t.Guest + t.GuestNice;
  return total - t.Guest - t.GuestNice;
}

double busyTime(const CpuTimes& t) { return totalTime(t) - t.Idle - t.Iowait; }

double busyPercent(const CpuTimes& t1, const CpuTimes& t2) {
  double busy1 = busyTime(t1), busy2 = busyTime(t2);
  double total1 = totalTime(t1), total2 = totalTime(t2);
  if (busy2 <= busy1) return 0;
  if (total2 <= total1) return 100;
  double percent = (busy2 - busy1) / (total2 - total1) * 100;
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return percent;
}

CpuSampler& processSampler() {
  static CpuSampler sampler;
  return sampler;
}

// Values are kibibytes whatever the unit says. The kernel writes the unit
// once, after the number ("16318404 kB"); only that trailing " kB" is dropped,
// so a value with " kB" anywhere else is malformed.
bool parseKibibytes(std::string_view text, uint64_t& out) {
  constexpr std::string_view Unit = " kB";
  std::string_view value = base::trim(text);
  if (value.size() >= Unit.size() && value.substr(value.size() - Unit.size()) == Unit) {
    value.remove_suffix(Unit.size());
  }
  uint64_t kib = 0;
  if (!base::parseDecimal(value, kib)) return false;
  if (kib > std::numeric_limits<uint64_t>::max() / 1024) return false;
  out = kib * 1024;
  return true;
}

uint64_t* keptCounter(MemoryCounters& counters, std::string_view key) {
  if (key == "MemTotal") return &counters.MemTotal;
  if (key == "MemFree") return &counters.MemFree;
  if (key == "Buffers") return &counters.Buffers;
  if (key == "Cached") return &counters.Cached;
  if (key == "SReclaimable") return &counters.SReclaimable;
  return nullptr;
}

uint64_t subtractToZero(uint64_t from, uint64_t amount) { return amount >= from ? 0 : from - amount; }

}  // namespace

std::vector<CpuTimes> parseCpuLine(std::string_view line) {
  std::vector<std::string_view> fields = base::splitFields(line);
  if (fields.size() < MinCpuFields || fields[Label].substr(0, 3) != "cpu") return {};
  CpuTimes t;
  double* const columns[] = {nullptr,  &t.User,    &t.Nice, &t.System, &t.Idle,     &t.Iowait,
                             &t.Irq,   &t.Softirq, &t.Steal, &t.Guest, &t.GuestNice};
  // Columns beyond guest_nice, should a kernel ever add them, are not read.
  size_t count = std::min<size_t>(fields.size(), GuestNice + 1);
  for (size_t i = User; i < count; ++i) {
    if (!parseCounter(fields[i], *columns[i])) return {};
  }
  return {t};
}

std::vector<double> cpuPercent(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after) {
  if (before.size() != after.size()) return {};
  std::vector<double> percents;
  for (size_t i = 0; i < after.size(); ++i) percents.push_back(busyPercent(before[i], after[i]));
  return percents;
}

std::vector<CpuTimes> readCpuTimes(const HostTree& tree) {
  auto lines = base::readLines(tree.proc({"stat"}));
  if (!lines.ok() || lines->empty()) return {};
  return parseCpuLine(lines->front());
}

std::vector<double> CpuSampler::sample(const HostTree& tree) {
  std::vector<CpuTimes> now = readCpuTimes(tree);
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::vector<CpuTimes>> previous = std::move(baseline_);
  baseline_ = now;
  if (!previous) return {};
  return cpuPercent(*previous, now);
}

std::vector<double> sampleCpuPercent(const HostTree& tree) { return processSampler().sample(tree); }

base::Result<MemoryCounters> parseMeminfo(const std::vector<std::string>& lines) {
  MemoryCounters counters;
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) continue;
    uint64_t* counter = keptCounter(counters, base::trim(std::string_view(line).substr(0, colon)));
    if (counter == nullptr) continue;
    if (!parseKibibytes(std::string_view(line).substr(colon + 1), *counter)) {
      return base::Error{0, "meminfo: malformed value in \"" + line + "\""};
    }
  }
  return counters;
}

base::Result<double> memoryUsedPercent(const MemoryCounters& counters) {
  if (counters.MemTotal == 0) return base::Error{0, "meminfo: MemTotal is 0"};
  // Page cache and reclaimable slab can be returned at once, so they count as
  // free. Their sum can exceed MemTotal on odd kernels; used is then 0, not a
  // wrapped figure near 2^64.
  uint64_t used = subtractToZero(counters.MemTotal, counters.MemFree);
  used = subtractToZero(used, counters.Buffers);
  used = subtractToZero(used, counters.Cached);
  used = subtractToZero(used, counters.SReclaimable);
  return static_cast<double>(used) / static_cast<double>(counters.MemTotal) * 100;
}

base::Result<double> readMemoryUsedPercent(const HostTree& tree) {
  auto lines = base::readLines(tree.proc({"meminfo"}));
  if (!lines.ok()) return lines.error();
  auto counters = parseMeminfo(*lines);
  if (!counters.ok()) return counters.error();
  return memoryUsedPercent(*counters);
}

}  // namespace readings
