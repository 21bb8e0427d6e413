// SPDX-License-Identifier: Apache-2.0
// The agent's report cycle: the processor and memory load on the main
// thread, disk usage and the socket table on deadline-bounded workers (see
// worker_pool), the Report assembled and its JSON handed to delivery. The
// loop (loop.h) runs one cycle per tick of its timer (ticker.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cycle_memory.h"
#include "agent/report.h"
#include "agent/worker_pool.h"
#include "agent/workers.h"
#include "base/result.h"
#include "readings/host_tree.h"

namespace agent {

// Period of the report cycle.
constexpr std::chrono::nanoseconds PerfInterval{5'000'000'000};
// Bounds on the two worker-backed gatherings.
constexpr std::chrono::nanoseconds DiskDeadline{2'000'000'000};
constexpr std::chrono::nanoseconds NetworkDeadline{3'000'000'000};
// The owner walk must end in time for the names after it.
static_assert(readings::OwnerWalkBudget < NetworkDeadline,
              "the owner walk's budget must leave room under the network deadline");
// Where reports go unless the command line names a target. The .invalid
// top-level domain never resolves, so the built-in target cannot reach a real
// collector by accident.
constexpr std::string_view ServerURL = "https://collector.invalid/api/report";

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
  // The memory the cycles hand on to each other; the host's workers share
  // it. Without one, each cycle starts from fresh memory.
  std::shared_ptr<CycleMemory> Memory;

  // Sources bound to the readings of `tree`, each worker given its own copy
  // of the tree, all of them `memory` (a late worker keeps it alive).
  static CycleSources host(const readings::HostTree& tree,
                           std::shared_ptr<CycleMemory> memory = std::make_shared<CycleMemory>());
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
// loop. The JSON is written into sources.Memory's body, and the records'
// storage handed back there once encoded (see CycleMemory for what is kept).
void runCycle(const std::string& hostName, const CycleSources& sources,
              const std::function<void(std::string_view body)>& deliver);

}  // namespace agent
