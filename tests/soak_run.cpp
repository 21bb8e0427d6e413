// SPDX-License-Identifier: Apache-2.0
// A long run of the agent's loop and cycle in one process against loopback
// collectors that rotate through every way a delivery can end (answer, 500,
// refused, reset, never answering, redirect loop, plain text for TLS,
// untrusted certificate, a body that never ends). Prints the process's
// threads, descriptors and resident memory every 100 cycles: first over the
// fixture trees, then over this host's own readings.
//
//   quill-soak [cycles [fixtures|host]]     (default: 1000 cycles, both runs)
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/agent_harness.h"

namespace {

void printHeader(const char* title) {
  std::printf("\n%s\n%8s %8s %6s %8s %12s %12s %12s\n", title, "cycle", "threads", "fds", "sockets", "VmRSS_kB",
              "VmHWM_kB", "heap_kB");
}

void printSample(const testutil::SoakSample& s) {
  std::printf("%8d %8ld %6ld %8ld %12ld %12ld %12ld\n", s.Cycle, s.Figures.Threads, s.Figures.Fds,
              s.Figures.Sockets, s.Figures.RssKiB, s.Figures.HwmKiB, s.Figures.HeapKiB);
  std::fflush(stdout);
}

void printOutcome(const testutil::SoakOutcome& outcome, double seconds) {
  std::printf("%d cycles, %d reports handed to delivery, %.1f s\n", outcome.Cycles, outcome.Reports, seconds);
  std::printf("%-24s %7s %7s %7s\n", "target", "cycles", "errors", "other");
  for (const auto& t : outcome.Tallies) {
    std::printf("%-24s %7d %7d %7d\n", t.Name.c_str(), t.Cycles, t.Errors, t.OtherLines);
  }
  if (outcome.Samples.size() >= 2) {
    const auto& first = outcome.Samples.front();
    const auto& last = outcome.Samples.back();
    std::printf("from cycle %d to %d: threads %+ld, fds %+ld, VmRSS %+ld kB, heap %+ld kB\n", first.Cycle,
                last.Cycle, last.Figures.Threads - first.Figures.Threads, last.Figures.Fds - first.Figures.Fds,
                last.Figures.RssKiB - first.Figures.RssKiB, last.Figures.HeapKiB - first.Figures.HeapKiB);
  }
  std::fflush(stdout);
}

testutil::SoakOutcome timedRun(const testutil::FaultCertificates& certs, const testutil::SoakOptions& options,
                               double& seconds) {
  auto start = std::chrono::steady_clock::now();
  testutil::SoakOutcome outcome = testutil::runSoak(certs, options);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 1000;
  if (argc >= 2) {
    std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), cycles);
    if (cycles < 100) cycles = 100;
  }
  testutil::FaultCertificates certs;
  if (!certs.ok()) {
    std::fprintf(stderr, "openssl could not make the test certificates\n");
    return 1;
  }
  testutil::SoakOptions options;
  options.Cycles = cycles;
  options.OnSample = printSample;

  const std::string only = argc >= 3 ? argv[2] : "";
  double seconds = 0;
  if (only.empty() || only == "fixtures") {
    testutil::FixtureHost host;
    printHeader("fixture trees");
    testutil::SoakOptions fixtures = options;
    fixtures.Tree = host.tree();
    testutil::SoakOutcome outcome = timedRun(certs, fixtures, seconds);
    printOutcome(outcome, seconds);
  }
  if (only.empty() || only == "host") {
    printHeader("this host");
    testutil::SoakOutcome outcome = timedRun(certs, options, seconds);
    printOutcome(outcome, seconds);
  }
  return 0;
}
