// SPDX-License-Identifier: Apache-2.0
#include "agent/cycle.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "agent/worker_pool.h"
#include "readings/cpu_memory.h"
#include "readings/host_identity.h"

namespace agent {

// ---- Deadline-bounded collections ---------------------------------------

namespace {

// Never destroyed: a worker may still be running, or waiting, while the
// process exits.
const DeadlineKind<std::optional<std::vector<DiskUsage>>>& diskKind() {
  static const auto* const kind = new DeadlineKind<std::optional<std::vector<DiskUsage>>>{
      new WorkerPool, std::nullopt, std::vector<DiskUsage>{}, "Disk collection timed out",
      "Cannot start the disk worker: "};
  return *kind;
}

const DeadlineKind<NetworkResult>& networkKind() {
  static const auto* const kind = new DeadlineKind<NetworkResult>{
      new WorkerPool, NetworkResult{}, NetworkResult{std::vector<Connection>{}, {}}, "Network collection timed out",
      "Cannot start the network worker: "};
  return *kind;
}

}  // namespace

std::optional<std::vector<DiskUsage>> collectDisk(
    std::function<std::optional<std::vector<DiskUsage>>()> body, std::chrono::nanoseconds deadline) {
  return collectWithDeadline(std::move(body), deadline, diskKind());
}

NetworkResult collectConnections(NetworkBody body, std::chrono::nanoseconds deadline) {
  return collectWithDeadline(std::move(body), deadline, networkKind());
}

int runningDiskWorkers() { return diskKind().Workers->busy(); }
int runningNetworkWorkers() { return networkKind().Workers->busy(); }

// ---- The cycle -------------------------------------------------------------

CycleSources CycleSources::host(const readings::HostTree& tree, std::shared_ptr<CycleMemory> memory) {
  CycleSources sources;
  sources.CpuPercent = [tree] { return readings::sampleCpuPercent(tree); };
  sources.MemoryUsedPercent = [tree] { return readings::readMemoryUsedPercent(tree); };
  // A worker abandoned at its deadline may outlive the cycle, and the
  // sources: its body holds the tree by value.
  sources.DiskBody = [tree] { return diskWorker(tree); };
  sources.NetworkBody = [tree, memory](std::chrono::steady_clock::time_point deadline) {
    return networkWorker(tree, deadline, memory.get());
  };
  sources.LocalIP = readings::getLocalIP;
  sources.Now = [] { return std::chrono::system_clock::now(); };
  sources.Memory = std::move(memory);
  return sources;
}

std::string loadText(double percent) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%.1f%%", percent);
  if (n < 0) return "0.0%";
  return std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

Report assembleReport(const std::string& hostName, const CycleSources& sources) {
  std::vector<double> cpu = sources.CpuPercent();
  double cpuPercent = cpu.empty() ? 0 : cpu.front();
  // A memory reading that fails becomes the neutral load 0.
  double memPercent = sources.MemoryUsedPercent().valueOr(0);

  Report report;
  report.Disk = collectDisk(sources.DiskBody, sources.DiskLimit);
  NetworkResult network = collectConnections(sources.NetworkBody, sources.NetworkLimit);
  report.Connections = std::move(network.Conns);
  // Any order will do; the worker's, by pid, keeps successive reports
  // comparable.
  if (!network.Procs.empty()) report.Processes = std::move(network.Procs);
  report.IP = sources.LocalIP();

  auto seconds = std::chrono::floor<std::chrono::seconds>(sources.Now().time_since_epoch());
  report.Timestamp = static_cast<double>(seconds.count());

  report.Hostname = hostName;
  report.CPU = loadText(cpuPercent);
  report.Mem = loadText(memPercent);
  return report;
}

void runCycle(const std::string& hostName, const CycleSources& sources,
              const std::function<void(std::string_view body)>& deliver) {
  std::unique_ptr<CycleMemory> fresh;
  CycleMemory* memory = sources.Memory.get();
  try {
    if (memory == nullptr) memory = (fresh = std::make_unique<CycleMemory>()).get();
    Report report = assembleReport(hostName, sources);
    encodeReportInto(report, memory->Body);
    if (report.Connections) memory->Connections.keep(std::move(*report.Connections));
    report = Report();
    deliver(memory->Body);
    memory->afterDelivery();
  } catch (...) {
    // The loop must outlive anything a cycle runs into; the next tick starts
    // afresh.
    if (memory != nullptr) memory->Body.clear();
  }
}

}  // namespace agent
