// SPDX-License-Identifier: Apache-2.0
// The agent's loop and its report cycle.
//
// A timerfd ticker drives one cycle per period; a stop descriptor (a signalfd
// for SIGINT and SIGTERM in the binary) ends the loop between two cycles. A
// cycle takes the processor and memory load on the main thread, gathers disk
// usage and the socket table on deadline-bounded workers, assembles the
// Report and hands its JSON to delivery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report.h"
#include "agent/workers.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace agent {

// Period of the report cycle.
constexpr std::chrono::nanoseconds PerfInterval{5'000'000'000};
// Bounds on the two worker-backed gatherings.
constexpr std::chrono::nanoseconds DiskDeadline{2'000'000'000};
constexpr std::chrono::nanoseconds NetworkDeadline{3'000'000'000};
// The owner walk must end in time for the names after it.
static_assert(readings::OwnerWalkBudget < NetworkDeadline,
              "the owner walk's budget must leave room under the network deadline");
// Workers of one kind that may still be running (abandoned at their deadline)
// before a collection of that kind stops starting new ones.
constexpr int WorkerCap = 4;
// Where reports go unless the command line names a target. The .invalid
// top-level domain never resolves, so the built-in target cannot reach a real
// collector by accident.
constexpr std::string_view ServerURL = "https://collector.invalid/api/report";

// A periodic CLOCK_MONOTONIC timer: the first expiry one period after
// creation, then one per period on that grid. Expirations that pass while
// nobody reads collapse into one readable count, so ticks never pile up.
class Ticker {
 public:
  // Fails when the timer cannot be created or armed (or the period is not
  // positive).
  static base::Result<Ticker> start(std::chrono::nanoseconds period);

  Ticker(Ticker&& other) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker();

  // The descriptor to poll for readability; -1 once stopped.
  int fd() const { return fd_.get(); }
  // Expirations since the last call (0 when none is pending). Never blocks.
  uint64_t consume();
  // Disarms and closes the timer.
  void stop();

 private:
  explicit Ticker(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Blocks SIGINT and SIGTERM in the calling thread (threads it creates later
// inherit the mask, so none of them can take the signals) and returns a
// signalfd that becomes readable when one is pending. Call on the main thread
// before any other thread is started. Fails when the signalfd cannot be made;
// the signals are then unblocked again and keep their default effect.
base::Result<base::UniqueFd> openStopSignals();

// Waits for a tick or a stop request on `stopFd`, runs `cycle` once per tick
// (however many expirations it carries), and returns once a stop request is
// taken. A running cycle always completes; a stop request that is pending
// together with a tick ends the loop at once. The request is consumed (read
// from `stopFd`, which may be a signalfd, an eventfd or a pipe's read end;
// -1 means no stop source, and the loop then never ends).
void runLoop(Ticker& ticker, int stopFd, const std::function<void()>& cycle);

// The two deadline-bounded gatherings. Each hands `body` to a worker thread
// of its kind (the one waiting since the last reading, or a new one) and
// waits at most `deadline` for it. Result first: returned unchanged.
// Deadline first, or WorkerCap workers of the kind still busy: the message
// ("Disk collection timed out" / "Network collection timed out") is logged
// and the fallback returned (an empty present disk list; empty present Conns
// with empty Procs). A worker whose body throws hands back the failed reading
// (absent disk list; NetworkResult{}), and a collection whose worker cannot be
// started (no thread, no memory) returns it. A late worker's result is
// dropped; the worker never blocks on it. Of the workers of a kind that are
// not busy, one stays to wait for the next reading and the others end.
std::optional<std::vector<DiskUsage>> collectDisk(std::function<std::optional<std::vector<DiskUsage>>()> body,
                                                  std::chrono::nanoseconds deadline = DiskDeadline);
// The network body is handed the absolute time of its collection's deadline:
// a body still running after it is abandoned, and stops at its next look at
// the clock.
using NetworkBody = std::function<NetworkResult(std::chrono::steady_clock::time_point deadline)>;
NetworkResult collectConnections(NetworkBody body,
                                 std::chrono::nanoseconds deadline = NetworkDeadline);

// Workers of each kind that are running a body (late ones too).
int runningDiskWorkers();
int runningNetworkWorkers();

// Where a cycle takes its readings from: the host's real readings over one
// host tree and the wall clock (host()), or what a test puts in their place.
struct CycleSources {
  std::function<std::vector<double>()> CpuPercent;
  std::function<base::Result<double>()> MemoryUsedPercent;
  std::function<std::optional<std::vector<DiskUsage>>()> DiskBody;
  agent::NetworkBody NetworkBody;
  std::chrono::nanoseconds DiskLimit = DiskDeadline;
  std::chrono::nanoseconds NetworkLimit = NetworkDeadline;
  std::function<std::string()> LocalIP;
  std::function<std::chrono::system_clock::time_point()> Now;

  // Sources bound to the readings of `tree`, each worker given its own copy.
  static CycleSources host(const readings::HostTree& tree);
};

// A load as the report carries it: "%.1f%%".
std::string loadText(double percent);

// Steps of one cycle up to the assembled report: processor load (first entry,
// or 0), memory load ("0.0%" when it fails), disk, connections, processes
// (the named owners, by pid; absent when there are none), local address,
// then the timestamp in whole seconds.
Report assembleReport(const std::string& hostName, const CycleSources& sources);

// One whole cycle: assembles, encodes and hands the JSON to `deliver`. An
// unexpected exception ends the cycle without a report; it never reaches the
// loop. The JSON is written into `body`, which the caller keeps between
// cycles (see encodeReportInto): the agent's loop does, so that a report of
// thousands of connections is not written into freshly mapped memory every
// cycle. A body longer than KeptBodyLimit is let go after delivery instead: kept, it
// would stay resident between cycles and add to the next cycle's peak beside
// the socket reading; fresh, it gets huge pages.
constexpr size_t KeptBodyLimit = size_t{2} << 20;
void runCycle(const std::string& hostName, const CycleSources& sources,
              const std::function<void(std::string_view body)>& deliver, std::string& body);

}  // namespace agent
