// SPDX-License-Identifier: Apache-2.0
#include "agent/workers.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <cstdio>
#include <string>
#include <utility>

#include "agent/log.h"
#include "base/kept_storage.h"
#include "readings/disk_usage.h"
#include "readings/process_names.h"
#include "readings/socket_table.h"

namespace agent {

namespace {

// What the disk readings remember from one to the next, shared by every disk
// worker (a late one still running beside the next): the mount points whose
// reading has not returned, and what was said of each mount point left out,
// so that each thing is said once and again only when it changes.
class DiskMemory {
 public:
  // False, and the skip said once, while a reading of `mountPoint` that
  // started earlier has not returned (a hung file system): the reading would
  // hang this worker too.
  bool begin(const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto stuck = inFlight_.find(mountPoint);
    if (stuck != inFlight_.end()) {
      if (skipSaid_.insert(mountPoint).second) {
        logLine("Disk usage of " + encodeControlBytes(mountPoint) + " skipped: its reading has not returned");
      }
      return false;
    }
    inFlight_.insert(mountPoint);
    return true;
  }

  // The reading begun for `mountPoint` has returned, late or not.
  void end(const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.erase(mountPoint);
    if (skipSaid_.erase(mountPoint) != 0) {
      logLine("Disk usage of " + encodeControlBytes(mountPoint) + " read again: its reading returned");
    }
  }

  // `mountPoint` was left out for `reason`: said when it was not, or for
  // another reason.
  void leftOut(const std::string& mountPoint, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [said, added] = leftOut_.try_emplace(mountPoint, reason);
    if (!added && said->second == reason) return;
    said->second = reason;
    logLine("Disk usage of " + encodeControlBytes(mountPoint) + " left out: " + encodeControlBytes(reason));
  }

  void measured(const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    leftOut_.erase(mountPoint);
  }

  // The mount table was cut at its bound (`path` not empty) or not: said once
  // each time it starts being cut.
  void tableCut(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path == cutSaid_) return;
    cutSaid_ = path;
    if (path.empty()) return;
    logLine("Mount table " + encodeControlBytes(path) + " is longer than " +
            std::to_string(readings::MaxMountTableSize >> 20) + " MiB: the mounts beyond are left out");
  }

 private:
  std::mutex mutex_;
  std::set<std::string> inFlight_;
  std::set<std::string> skipSaid_;
  std::map<std::string, std::string> leftOut_;
  std::string cutSaid_;
};

// Never destroyed: a disk worker may still be inside a reading at exit.
DiskMemory& diskMemory() {
  static DiskMemory* const memory = new DiskMemory;
  return *memory;
}

}  // namespace

std::optional<std::vector<DiskUsage>> diskWorker(const readings::HostTree& tree) {
  auto partitions = readings::listCheckedPartitions(tree);
  if (!partitions) return std::nullopt;
  DiskMemory& memory = diskMemory();
  memory.tableCut(partitions->CutTable);
  std::vector<DiskUsage> disks;
  for (auto& [partition, check] : partitions->Entries) {
    if (partition.Device.find("loop") != std::string::npos || partition.MountPoint.find("snap") != std::string::npos) {
      continue;
    }
    if (!memory.begin(partition.MountPoint)) continue;
    auto figures = readings::readDiskUsage(tree, partition.MountPoint, check, partitions->Views);
    memory.end(partition.MountPoint);
    // A table that is not the kernel's (a copy in a test tree) names paths
    // that need not exist here, and nothing of it is proved: only the
    // kernel's lines are worth a word when left out.
    const bool kernelLine = check.Kind != readings::MountCheck::By::Nothing;
    if (!figures) {
      if (kernelLine) memory.leftOut(partition.MountPoint, figures.error().Message);
      continue;
    }
    if (kernelLine) memory.measured(partition.MountPoint);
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
  void ownerWalk(const readings::OwnerWalkOutcome& outcome) override { Walk = outcome; }

  readings::OwnerWalkOutcome Walk;

 private:
  base::KeptStorage<Connection>* kept_;
  int32_t lastOwner_ = 0;
};

}  // namespace

std::string ownerWalkMessage(std::chrono::nanoseconds budget, size_t unvisited) {
  char text[128];
  const int n = std::snprintf(text, sizeof text, "Socket owners incomplete: stopped after %g s with %zu processes unvisited",
                              std::chrono::duration<double>(budget).count(), unvisited);
  return std::string(text, std::min(static_cast<size_t>(n < 0 ? 0 : n), sizeof text - 1));
}

std::optional<std::string> socketTableNote(const readings::HostTree& tree) {
  std::optional<base::Error> unavailable = readings::checkSocketDiag(tree);
  if (!unavailable) return std::nullopt;
  return "Socket tables read as text from HOST_PROC/net: sock_diag unavailable: " + unavailable->Message;
}

NetworkResult networkWorker(const readings::HostTree& tree, std::chrono::steady_clock::time_point deadline,
                            CycleMemory* memory) {
  NetworkResult result;
  ConnectionBuilder table(memory != nullptr ? &memory->Connections : nullptr);
  readings::SocketReadOptions options;
  options.Deadline = deadline;
  options.Memory = memory != nullptr ? &memory->Sockets : nullptr;
  if (!readings::visitInetSockets(tree, table, options).ok()) return result;
  if (!table.Walk.Complete) logLine(ownerWalkMessage(options.OwnerBudget, table.Walk.Unvisited));
  if (table.Conns.empty()) return result;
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
      auto exists = readings::processExists(tree, pid, mounted);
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
