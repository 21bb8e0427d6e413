// SPDX-License-Identifier: Apache-2.0
// A thousand cycles in one process against collectors that fail in every
// way, over the fixture trees: after warm-up (cycle 100) the process's
// threads and descriptors come back to their level (beside the idle
// connections the client may keep, one per collector at most), and resident
// memory grows by less than 1 MiB up to cycle 1,000.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent_harness.h"

namespace {

using namespace std::chrono_literals;

TEST(Soak, ThousandCyclesLeaveThreadsDescriptorsAndMemoryFlat) {
  testutil::FaultCertificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  testutil::FixtureHost host;

  testutil::SoakOptions options;
  options.Tree = host.tree();
  options.Cycles = 1000;
  options.Every = 100;
  const testutil::SoakOutcome outcome = testutil::runSoak(certs, options);

  ASSERT_EQ(1000, outcome.Cycles);
  EXPECT_EQ(1000, outcome.Reports);
  for (const auto& tally : outcome.Tallies) {
    SCOPED_TRACE(tally.Name);
    EXPECT_EQ(100, tally.Cycles);
    // No reading missed its deadline, and a collector that cannot take the
    // report costs exactly one line per cycle.
    EXPECT_EQ(0, tally.OtherLines);
    if (!tally.Delivers) {
      EXPECT_EQ(100, tally.Errors);
    }
  }

  ASSERT_EQ(10u, outcome.Samples.size());
  const testutil::ProcessFigures warm = outcome.Samples.front().Figures;
  ASSERT_GT(warm.Threads, 0);
  ASSERT_GT(warm.Fds, 0);
  ASSERT_GT(warm.RssKiB, 0);
  // The client keeps at most one idle connection per collector, and which
  // ones are open at a given moment depends on timing; every other
  // descriptor must be back at its level. A leaked connection piles up past
  // the bound.
  const long idleBound = static_cast<long>(outcome.Tallies.size());
  for (const testutil::SoakSample& s : outcome.Samples) {
    SCOPED_TRACE("cycle " + std::to_string(s.Cycle));
    EXPECT_LE(s.Figures.Sockets, idleBound);
  }
  testutil::ProcessFigures last = outcome.Samples.back().Figures;
  auto nonSockets = [](const testutil::ProcessFigures& f) { return f.Fds - f.Sockets; };
  for (int i = 0; i < 30 && (last.Threads > warm.Threads || nonSockets(last) > nonSockets(warm)); ++i) {
    std::this_thread::sleep_for(100ms);
    last = testutil::readProcessFigures();
  }
  EXPECT_LE(last.Threads, warm.Threads);
  EXPECT_LE(nonSockets(last), nonSockets(warm));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under the sanitizers shadow memory is mapped as the heap and the stacks
  // are touched, and AddressSanitizer keeps freed blocks in quarantine, so
  // resident memory grows by design; the leak checker looks for lost blocks
  // when the test ends instead.
  constexpr bool MemoryIsMeasurable = false;
#else
  constexpr bool MemoryIsMeasurable = true;
#endif
  if (MemoryIsMeasurable) {
    EXPECT_LT(outcome.Samples.back().Figures.RssKiB - warm.RssKiB, 1024)
        << "VmRSS " << warm.RssKiB << " kB at cycle 100, " << outcome.Samples.back().Figures.RssKiB
        << " kB at cycle 1000";
  }
}

}  // namespace
