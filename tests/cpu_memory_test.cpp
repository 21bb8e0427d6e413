// SPDX-License-Identifier: Apache-2.0
#include "readings/cpu_memory.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>

#include "tests/test_util.h"

namespace readings {

// GoogleTest finds this overload by argument-dependent lookup when it prints a failed comparison,
// so it must stay in the namespace of CpuTimes. Moved into the anonymous namespace below, it would
// not be found and a failure would show a plain dump of bytes.
void PrintTo(const CpuTimes& t, std::ostream* os) {
  *os << "{user " << t.User << ", nice " << t.Nice << ", system " << t.System << ", idle " << t.Idle
      << ", iowait " << t.Iowait << ", irq " << t.Irq << ", softirq " << t.Softirq << ", steal " << t.Steal
      << ", guest " << t.Guest << ", guest_nice " << t.GuestNice << "}";
}

// Same lookup rule as for CpuTimes. The counters print as plain byte counts, so a factor of 1024
// missed in parsing shows directly in the failure text.
void PrintTo(const MemoryCounters& c, std::ostream* os) {
  *os << "{MemTotal " << c.MemTotal << ", MemFree " << c.MemFree << ", Buffers " << c.Buffers << ", Cached "
      << c.Cached << ", SReclaimable " << c.SReclaimable << "}";
}

namespace {

// The shift is done on a uint64_t, which keeps products such as 16 * GiB (2^34) from overflowing a
// 32-bit type.
constexpr uint64_t GiB = uint64_t{1} << 30;

// nullopt wants a failure.
template <class T>
void expectResult(const std::optional<T>& want, const base::Result<T>& got) {
  ASSERT_EQ(want.has_value(), got.ok()) << (got.ok() ? "succeeded" : got.error().Message);
  if (want) {
    EXPECT_EQ(*want, *got);
  }
}

// Counters in seconds: the user..softirq columns of a line, then steal, guest
// and guest_nice.
CpuTimes times(double user, double nice, double system, double idle, double iowait, double irq, double softirq,
               double steal = 0, double guest = 0, double guestNice = 0) {
  // The initialisation is positional: the parameters have to follow the order in which CpuTimes
  // declares its fields, or the wanted values land in the wrong columns without a compile error.
  return CpuTimes{user, nice, system, idle, iowait, irq, softirq, steal, guest, guestNice};
}

TEST(ParseCpuLine, Cases) {
  struct Case {
    const char* Name;
    const char* Line;
    // One element for a line that parses, none for a line that is refused.
    std::vector<CpuTimes> Want;
  };
  // Counters are hundredths of a second, so 4174 becomes 41.74. Row names count the label as a
  // field: "eight fields" has seven numbers, the fewest accepted, and "seven fields" has six and
  // is refused. The optional columns from steal on default to 0 when absent, but one that is
  // present must be a finite number. Text after the tenth number is not looked at.
  static const Case Cases[] = {
      {"eleven fields", "cpu  4174 12 3519 76486 209 3 86 7 30 2",
       {times(41.74, 0.12, 35.19, 764.86, 2.09, 0.03, 0.86, 0.07, 0.30, 0.02)}},
      {"eight fields of an old kernel", "cpu 100 200 300 400 500 600 700", {times(1, 2, 3, 4, 5, 6, 7)}},
      {"nine fields", "cpu 100 200 300 400 500 600 700 800", {times(1, 2, 3, 4, 5, 6, 7, 8)}},
      {"columns past guest_nice ignored", "cpu 1 1 1 1 1 1 1 1 1 1 junk",
       {times(.01, .01, .01, .01, .01, .01, .01, .01, .01, .01)}},
      {"per-processor label", "cpu3 100 0 0 0 0 0 0", {times(1, 0, 0, 0, 0, 0, 0)}},
      {"fraction", "cpu 150.5 0 0 0 0 0 0", {times(1.505, 0, 0, 0, 0, 0, 0)}},
      {"seven fields", "cpu 1 2 3 4 5 6", {}},
      {"other line", "intr 1 2 3 4 5 6 7 8", {}},
      {"label inside a word", "xcpu 1 2 3 4 5 6 7", {}},
      {"empty", "", {}},
      {"trailing garbage", "cpu 1 2 3 4x 5 6 7", {}},
      {"garbage in steal", "cpu 1 2 3 4 5 6 7 ?", {}},
      {"infinity", "cpu 1 2 3 inf 5 6 7", {}},
      {"not a number", "cpu 1 2 3 4 nan 6 7", {}},
      {"out of range", "cpu 1 2 3 1e999 5 6 7", {}},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, parseCpuLine(c.Line));
  }
}

// The share is busy growth over total growth, held within 0 to 100, where idle and iowait are the
// columns that are not busy. An empty vector on either side means a failed reading and gives an
// empty result, not 0.
TEST(CpuPercent, Cases) {
  struct Case {
    const char* Name;
    std::vector<CpuTimes> Before, After;
    std::vector<double> Want;
  };
  // The baseline is 20 s busy (user and system) and 80 s idle (idle and iowait), 100 s in total.
  const CpuTimes base = times(10, 0, 10, 70, 10, 0, 0);
  // For "a quarter busy", busy goes from 20 to 30 and total from 100 to 140, so 10 / 40 is 25.
  // "identical counters" and "busy grew while total did not" both have a total growth of 0, yet
  // want 0 and 100: whether busy grew has to be decided before total growth is looked at. In the
  // guest row 10 / 20 gives 50, with the 800 s of guest time left out.
  const Case cases[] = {
      {"identical counters", {base}, {base}, {0}},
      {"a quarter busy", {base}, {times(15, 0, 15, 100, 10, 0, 0)}, {25}},
      {"iowait counts as idle", {base}, {times(20, 0, 10, 70, 40, 0, 0)}, {25}},
      {"every busy column counts", {base}, {times(11, 1, 11, 70, 10, 1, 1, 1)}, {100}},
      {"busy grew while total did not", {base}, {times(15, 0, 10, 65, 10, 0, 0)}, {100}},
      {"busy grew faster than total", {base}, {times(20, 0, 10, 61, 10, 0, 0)}, {100}},
      {"busy went back", {base}, {times(5, 0, 10, 90, 10, 0, 0)}, {0}},
      {"guest growth is no time", {base}, {times(20, 0, 10, 80, 10, 0, 0, 0, 500, 300)}, {50}},
      {"failed reading after a good one", {base}, {}, {}},
      {"good reading after a failed one", {}, {base}, {}},
      {"two failed readings", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Want, cpuPercent(c.Before, c.After));
  }
}

TEST(ReadCpuTimes, FixtureAndUnreadableTrees) {
  EXPECT_EQ(std::vector<CpuTimes>{times(41.74, 0.12, 35.19, 764.86, 2.09, 0, 0.86, 0.07, 0.30, 0.02)},
            readCpuTimes(testutil::procTree(testutil::fixture("cpu_two_cores/proc"))));
  testutil::TempTree tree;
  tree.mkdir("missing");
  tree.mkdir("directory/stat");
  tree.write("empty/stat", "");
  for (const char* root : {"missing", "directory", "empty"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(std::vector<CpuTimes>{}, readCpuTimes(testutil::procTree(tree.root() / root)));
  }
  // stat is a link to /dev/zero: refused, not read for ever.
  EXPECT_EQ(std::vector<CpuTimes>{}, readCpuTimes(testutil::procTree(testutil::endlessProcTree(tree))));
}

// One sampler over a stat file that changes between calls; nullopt removes it.
TEST(CpuSampler, BaselineFollowsEveryReading) {
  struct Step {
    const char* Name;
    std::optional<std::string> Stat;
    std::vector<double> Want;
  };
  static const Step Steps[] = {
      {"first call has no baseline", "cpu 100 0 100 700 100 0 0\n", {}},
      {"identical counters", "cpu 100 0 100 700 100 0 0\n", {0}},
      {"a quarter busy", "cpu 150 0 150 1000 100 0 0\n", {25}},
      {"file gone", std::nullopt, {}},
      {"failed baseline", "cpu 150 0 150 1000 100 0 0\n", {}},
      {"recovered", "cpu 200 0 200 1300 100 0 0\n", {25}},
      {"malformed counter", "cpu 200 0 200 13OO 100 0 0\n", {}},
      {"failed baseline again", "cpu 200 0 200 1300 100 0 0\n", {}},
      {"recovered again", "cpu 300 0 200 1300 100 0 0\n", {100}},
  };
  testutil::TempTree tree;
  const HostTree host = testutil::procTree(tree.root());
  CpuSampler sampler;
  for (const Step& s : Steps) {
    SCOPED_TRACE(s.Name);
    if (s.Stat) {
      tree.write("stat", *s.Stat);
    } else {
      std::error_code ec;
      std::filesystem::remove(tree.root() / "stat", ec);
    }
    EXPECT_EQ(s.Want, sampler.sample(host));
  }
}

TEST(SampleCpuPercent, LiveHostGivesOneShareAfterTheFirstCall) {
  (void)sampleCpuPercent(HostTree{});
  std::vector<double> got = sampleCpuPercent(HostTree{});
  ASSERT_EQ(1u, got.size());
  EXPECT_GE(got[0], 0);
  EXPECT_LE(got[0], 100);
}

TEST(ParseMeminfo, Cases) {
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;
    std::optional<MemoryCounters> Want;  // nullopt: the reading fails
  };
  // Values are scaled from kB to bytes, with or without the unit, and the wanted counters are
  // listed as MemTotal, MemFree, Buffers, Cached, SReclaimable. A line of the wrong shape is
  // skipped, while a bad value under one of these five keys fails the whole reading. The largest
  // value that fits is 2^54 - 1, which times 1024 is 2^64 - 1024; one more would overflow.
  static const Case Cases[] = {
      {"kept keys",
       {"MemTotal:       16 kB", "MemFree:  4 kB", "MemAvailable: 9 kB", "Buffers: 1 kB", "Cached: 2 kB",
        "SwapCached: 0 kB", "SReclaimable: 3 kB"},
       MemoryCounters{16 * 1024, 4 * 1024, 1024, 2 * 1024, 3 * 1024}},
      {"missing keys count 0", {"MemTotal: 8 kB", "Cached: 1 kB"}, MemoryCounters{8 * 1024, 0, 0, 1024, 0}},
      {"no lines", {}, MemoryCounters{}},
      {"value without unit", {"MemTotal: 5", "HugePages_Total: 0"}, MemoryCounters{5 * 1024}},
      {"key and value trimmed", {" MemTotal\t:\t7 kB  "}, MemoryCounters{7 * 1024}},
      {"line with two colons skipped", {"MemTotal: 1 kB: x", "MemFree: 2 kB"}, MemoryCounters{0, 2 * 1024}},
      {"line without colon skipped", {"MemTotal 1 kB", ""}, MemoryCounters{}},
      {"malformed value of another key ignored", {"MemTotal: 1 kB", "Slab: lots"}, MemoryCounters{1024}},
      {"largest value that fits", {"MemTotal: 18014398509481983 kB"},
       MemoryCounters{UINT64_MAX - 1023}},
      {"letters", {"MemTotal: 12a kB"}, std::nullopt},
      {"negative", {"MemFree: -1 kB"}, std::nullopt},
      {"plus sign", {"Buffers: +1 kB"}, std::nullopt},
      {"empty value", {"Cached:"}, std::nullopt},
      {"other unit", {"Cached: 1 MB"}, std::nullopt},
      // Only the trailing unit is one: a " kB" anywhere else leaves a value
      // that is not a number.
      {"unit inside the number", {"MemTotal: 1 kB2"}, std::nullopt},
      {"unit twice", {"Buffers: 5 kB kB"}, std::nullopt},
      {"unit before the number", {"Cached: kB 3"}, std::nullopt},
      {"overflows when scaled to bytes", {"SReclaimable: 18014398509481984 kB"}, std::nullopt},
      {"overflows as a number", {"MemTotal: 99999999999999999999 kB"}, std::nullopt},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    expectResult(c.Want, parseMeminfo(c.Lines));
  }
}

TEST(MemoryUsedPercent, Cases) {
  struct Case {
    const char* Name;
    MemoryCounters In;
    std::optional<double> Want;  // nullopt: the reading fails
  };
  // Free memory, buffers, cache and reclaimable slab together count as available. In "half used"
  // they add up to 8 of 16 GiB, which gives 50. When they exceed the total the share is 0 instead
  // of negative, and a total of 0 is an error because no share can be formed.
  static const Case Cases[] = {
      {"half used", {16 * GiB, 4 * GiB, 1 * GiB, 2 * GiB, 1 * GiB}, 50},
      {"nothing free", {4 * GiB, 0, 0, 0, 0}, 100},
      {"reclaimable slab counts as free", {4 * GiB, 1 * GiB, 0, 0, 3 * GiB}, 0},
      {"free alone above total", {1 * GiB, 2 * GiB, 0, 0, 0}, 0},
      {"free, buffers and cache above total", {4 * GiB, 2 * GiB, 1 * GiB, 2 * GiB, 0}, 0},
      {"cache and slab sum past 2^64", {4 * GiB, 0, 0, UINT64_MAX, UINT64_MAX}, 0},
      {"MemTotal 0", {0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    expectResult(c.Want, memoryUsedPercent(c.In));
  }
}

TEST(ReadMemoryUsedPercent, Trees) {
  testutil::TempTree tree;
  tree.mkdir("missing");
  tree.mkdir("directory/meminfo");
  tree.write("malformed/meminfo", "MemTotal: 16 kB\nMemFree: 4.5 kB\n");
  tree.write("zero/meminfo", "MemTotal: 0 kB\nMemFree: 0 kB\n");
  const std::string endless = testutil::endlessProcTree(tree).string();
  struct Case {
    const char* Name;
    std::string Root;
    std::optional<double> Want;  // nullopt: the reading fails
  };
  const Case cases[] = {
      {"sixteen GiB, half used", testutil::fixture("mem_16g/proc"), 50},
      {"no meminfo", (tree.root() / "missing").string(), std::nullopt},
      {"directory in place of meminfo", (tree.root() / "directory").string(), std::nullopt},
      {"meminfo a link to /dev/zero", endless, std::nullopt},
      {"malformed value", (tree.root() / "malformed").string(), std::nullopt},
      {"MemTotal 0", (tree.root() / "zero").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    expectResult(c.Want, readMemoryUsedPercent(testutil::procTree(c.Root)));
  }
}

// The used share computed here from /proc/meminfo by other means agrees with
// the reading; memory moves between the two reads, hence the tolerance.
TEST(ReadMemoryUsedPercent, AgreesWithLiveMeminfo) {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  ASSERT_NE(nullptr, file);
  double total = 0, available = 0;
  char key[64];
  unsigned long long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "%63[^:]: %llu", key, &kib) != 2) continue;
    std::string k = key;
    if (k == "MemTotal") total += static_cast<double>(kib);
    if (k == "MemFree" || k == "Buffers" || k == "Cached" || k == "SReclaimable") {
      available += static_cast<double>(kib);
    }
  }
  std::fclose(file);
  ASSERT_GT(total, 0);
  double want = available >= total ? 0 : (total - available) / total * 100;

  base::Result<double> got = readMemoryUsedPercent(HostTree{});
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_NEAR(want, *got, 2.0);
}

}  // namespace
}  // namespace readings
