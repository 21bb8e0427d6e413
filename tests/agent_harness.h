// SPDX-License-Identifier: Apache-2.0
// The agent's loop and cycle run in this process, the way main() runs them,
// but with short periods and limits: a real ticker, a real HttpClient, the
// host's readings (or a host tree over fixtures, FixtureHost), and
// an eventfd as the stop source. Standard error is captured for the run so
// that every cycle's log lines can be checked. Also: the process's own
// thread, descriptor and memory figures, a composite fixture tree, and a set
// of loopback collectors that fail in every way a collector can.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/cycle.h"
#include "tests/support.h"
#include "tests/test_collector.h"
#include "tests/test_util.h"

namespace testutil {

// What one cycle did.
struct CycleRecord {
  int Cycle = 0;                      // 0 for the first cycle of the run
  std::string Url;                    // where its report went
  std::string Body;                   // the JSON handed to delivery, "" when none was
  std::vector<std::string> Messages;  // its log lines without the date and time
};

struct HarnessOptions {
  // Target of cycle n (0-based).
  std::function<std::string(int cycle)> Url;
  std::chrono::nanoseconds Period = std::chrono::milliseconds(50);
  std::chrono::milliseconds DeliveryLimit{300};
  std::string CAFile;  // trusted roots of the client, "" for the system's
  // Readings of the cycle; the host's with the agent's deadlines by default.
  agent::CycleSources Sources = agent::CycleSources::host(readings::HostTree{});
  // Called after every cycle; returning false ends the run after that cycle.
  std::function<bool(const CycleRecord&)> AfterCycle;
  // Keep every cycle's record for the caller (a long run sets this false).
  bool KeepRecords = true;
};

// Runs the loop on the calling thread until `cycles` cycles have run or
// AfterCycle asks to stop, and returns the kept records. Standard error goes
// to a temporary file meanwhile and is restored afterwards.
std::vector<CycleRecord> runAgent(const HarnessOptions& options, int cycles);

// The process's own figures: /proc/self/status (Threads, VmRSS, VmHWM), the
// entries of /proc/self/fd, and the allocator's bytes in use (which tell a
// leak from memory the allocator keeps). -1 for a figure that cannot be read.
struct ProcessFigures {
  long Threads = -1;
  long Fds = -1;
  long Sockets = -1;  // of those, sockets (in this process only the client's)
  long RssKiB = -1;
  long HwmKiB = -1;
  long HeapKiB = -1;  // bytes the allocator has handed out and not had back
};
ProcessFigures readProcessFigures();

// Waits (at most `timeout`) until no disk or network worker is running and
// the thread count is at most `threads`; true when it got there.
bool settle(long threads, std::chrono::milliseconds timeout);

// Runs one trivial reading of each kind, so that the worker each kind keeps
// between readings exists before a thread count is taken as a baseline.
void startKeptWorkers();

// One kernel tree assembled from the committed fixtures: processor and
// memory figures, the mount table, the socket tables with their owners. It
// lives as long as the object.
class FixtureHost {
 public:
  FixtureHost();
  const std::filesystem::path& proc() const { return proc_; }
  // The host tree over it, for readings in this process.
  readings::HostTree tree() const;
  // The variables that point an agent binary at it (HOST_PROC, HOST_SYS,
  // HOST_DEV; HOST_ROOT and HOST_PROC_MOUNTINFO unset), for AgentChild.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const;

 private:
  TempTree tree_;
  std::filesystem::path proc_;
};

// Certificates for the loopback collectors: `Trusted` is signed by the
// authority the client is given, `Untrusted` by another one.
struct FaultCertificates {
  TempTree Tree;
  TestCertificates Trusted, Untrusted;
  FaultCertificates();
  bool ok() const { return !Trusted.CAFile.empty() && !Untrusted.CAFile.empty(); }
};

// Options of an HTTPS collector serving `certs`' server certificate, and of
// a collector that misbehaves below HTTP as `mode` says (a silent one drops
// the connections its clients have given up).
TestCollector::Options tlsCollector(const TestCertificates& certs);
TestCollector::Options rawCollector(TestCollector::Mode mode);

// A collector for every way a delivery can end, side by side on loopback, all
// served by a child process so that this process's threads, descriptors and
// memory are the agent's alone. Fork it while this process runs no other
// thread. `targets()` lists one target per behaviour (empty when the child
// could not start); a long run rotates through them. The child ends with the
// object, or with this process.
class FaultMix {
 public:
  explicit FaultMix(const FaultCertificates& certs);
  ~FaultMix();
  FaultMix(const FaultMix&) = delete;
  FaultMix& operator=(const FaultMix&) = delete;

  struct Target {
    std::string Name;
    std::string Url;
    bool Delivers = false;  // true when a delivery there counts as done
  };
  const std::vector<Target>& targets() const { return targets_; }

 private:
  int pid_ = -1;
  int control_ = -1;  // closing it tells the child to stop
  std::vector<Target> targets_;
};

// A long run of the loop against a FaultMix, one target after the other,
// sampling the process's figures every `Every` cycles (once the workers have
// ended, so that a thread on its way out is not counted).
struct SoakSample {
  int Cycle = 0;  // cycles run so far
  ProcessFigures Figures;
};
struct SoakOptions {
  int Cycles = 1000;
  int Every = 100;
  std::chrono::nanoseconds Period = std::chrono::milliseconds(5);
  std::chrono::milliseconds DeliveryLimit{100};
  std::function<void(const SoakSample&)> OnSample;
  // The trees the readings read; the host's own by default.
  readings::HostTree Tree;
};
struct SoakOutcome {
  int Cycles = 0;  // cycles that ran
  int Reports = 0;  // cycles that handed a report to delivery
  std::vector<SoakSample> Samples;
  // Per target: cycles that went there and error lines they logged.
  struct Tally {
    std::string Name;
    bool Delivers = false;
    int Cycles = 0;
    int Errors = 0;
    int OtherLines = 0;
  };
  std::vector<Tally> Tallies;
};
SoakOutcome runSoak(const FaultCertificates& certs, const SoakOptions& options);

}  // namespace testutil
