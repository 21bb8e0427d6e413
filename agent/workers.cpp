// SPDX-License-Identifier: Apache-2.0
#include "agent/workers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "readings/disk_usage.h"
#include "readings/process_names.h"
#include "readings/socket_table.h"

namespace agent {

std::optional<std::vector<DiskUsage>> diskWorker(const readings::HostTree& tree) {
  auto partitions = readings::listCheckedPartitions(tree);
  if (!partitions) return std::nullopt;
  std::vector<DiskUsage> disks;
  for (auto& [partition, check] : *partitions) {
    if (partition.Device.find("loop") != std::string::npos || partition.MountPoint.find("snap") != std::string::npos) {
      continue;
    }
    auto figures = readings::readDiskUsage(tree, partition.MountPoint, check);
    if (!figures) continue;
    disks.push_back(DiskUsage{std::move(partition.MountPoint), std::move(partition.Device), figures->Total,
                              figures->Used, figures->Percent});
  }
  if (disks.empty()) return std::nullopt;
  return disks;
}

namespace {

// Builds the connection records in place from the rows as the reading hands
// them over, and gathers the owners on the way.
class ConnectionBuilder final : public readings::SocketRowVisitor {
 public:
  explicit ConnectionBuilder(base::KeptStorage<Connection>* kept) : kept_(kept) {}

  std::vector<Connection> Conns;
  std::vector<int32_t> Owners;  // every non-zero owner, repeats possible
  readings::ProcessDirs Dirs;

  // At thousands of rows the records are megabytes: they are written into
  // the storage of the last cycle's records where it was kept.
  void expect(size_t rows) override {
    if (kept_ != nullptr) {
      Conns = kept_->take(rows);
    } else {
      Conns.reserve(rows);
    }
  }

  void row(const readings::SocketRow& r) override {
    Connection& conn = Conns.emplace_back();
    conn.LocalIP.assign(r.LocalAddress);
    conn.LocalPort = r.LocalPort;
    conn.RemoteIP.assign(r.RemoteAddress);
    conn.RemotePort = r.RemotePort;
    conn.Status.assign(r.Status);
    conn.Pid = r.Pid;
    // Runs of one owner are common and skipped at once.
    if (r.Pid != 0 && r.Pid != lastOwner_) {
      lastOwner_ = r.Pid;
      Owners.push_back(r.Pid);
    }
  }

  void ownerDirs(readings::ProcessDirs dirs) override { Dirs = std::move(dirs); }

 private:
  base::KeptStorage<Connection>* kept_;
  int32_t lastOwner_ = 0;
};

}  // namespace

NetworkResult networkWorker(const readings::HostTree& tree, CycleMemory* memory) {
  NetworkResult result;
  ConnectionBuilder table(memory != nullptr ? &memory->Connections : nullptr);
  readings::SocketMemory* sockets = memory != nullptr ? &memory->Sockets : nullptr;
  if (!readings::visitInetSockets(tree, table, readings::OwnerWalkBudget, sockets).ok() || table.Conns.empty()) {
    return result;
  }
  result.Conns = std::move(table.Conns);

  // The distinct owners, sorted and made unique, which stays n log n however
  // many processes own sockets; the names come out sorted by pid with them.
  std::vector<int32_t>& owners = table.Owners;
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());

  result.Procs = nameOwners(tree, owners, table.Dirs);
  return result;
}

std::vector<Process> nameOwners(const readings::HostTree& tree, const std::vector<int32_t>& owners,
                                const readings::ProcessDirs& dirs) {
  std::vector<Process> procs;
  procs.reserve(owners.size());
  // In a mounted tree a kept directory is that very process's: reading
  // through it tells whether the process still exists, and it is not asked
  // separately.
  const bool mounted = readings::procTreeIsMounted(tree);
  for (int32_t pid : owners) {
    const int dir = dirs.find(pid);
    if (dir < 0 || !mounted) {
      auto exists = readings::processExists(tree, pid);
      if (!exists.ok() || !*exists) continue;
    }
    if (dir < 0) {
      procs.push_back(Process{pid, readings::lookupProcessName(tree, pid).valueOr(std::string())});
      continue;
    }
    base::Result<std::string> name = readings::lookupProcessNameAt(dir);
    if (!name.ok() && readings::processGone(dir)) continue;
    procs.push_back(Process{pid, name.valueOr(std::string())});
  }
  return procs;
}

}  // namespace agent
