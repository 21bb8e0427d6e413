// SPDX-License-Identifier: Apache-2.0
// The bodies of the cycle's two deadline-bounded workers: the disk worker
// (the partitions' usage without loop devices and snap mounts) and the
// network worker (the socket table turned into the report's connections, and
// the names of the processes that own them). Both map the readings' rows to
// the report's records.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/cycle_memory.h"
#include "agent/report.h"
#include "readings/host_tree.h"
#include "readings/socket_owners.h"

namespace agent {

// The disk worker: every listed partition except those whose device contains
// "loop" or whose mount point contains "snap", with its figures; a partition
// whose statfs fails is left out. Absent when the partitions cannot be listed
// or nothing remains.
std::optional<std::vector<DiskUsage>> diskWorker(const readings::HostTree& tree);

// What the network worker hands back to the cycle.
struct NetworkResult {
  std::optional<std::vector<Connection>> Conns;  // absent: table unreadable or no rows
  std::vector<Process> Procs;  // the named owners, sorted by pid; Name "" when unreadable

  bool operator==(const NetworkResult&) const = default;
};

// Reads the socket table and names every distinct non-zero owner that still
// exists. Never fails: an unreadable table gives absent Conns and no Procs.
// `deadline` is when the collection stops waiting for the result: the
// reading stops at its next look at the clock after it (between two reads
// of a table, in the owner walk), and the result is NetworkResult{}, which
// nobody receives. A cycle in which the owner walk ran out of its budget
// logs ownerWalkMessage once. The reading's storage and the records' come
// from `memory` when it is given (the cycle hands the records' storage back
// there once the report is encoded), else they are fresh.
NetworkResult networkWorker(
    const readings::HostTree& tree,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    CycleMemory* memory = nullptr);

// The line for an owner walk stopped by its budget:
//   Socket owners incomplete: stopped after 2 s with 37 processes unvisited
std::string ownerWalkMessage(std::chrono::nanoseconds budget, size_t unvisited);

// The start-up note when the socket tables are read as text because the
// kernel's socket diagnostics are unavailable, or nothing (they are used, or
// the tree's Proc is not procfs and the text is read anyway):
//   Socket tables read as text from HOST_PROC/net: sock_diag unavailable: socket NETLINK_SOCK_DIAG: Address family not supported by protocol
std::optional<std::string> socketTableNote(const readings::HostTree& tree);

// The named processes among `owners` (distinct, sorted, none 0), by pid: a
// process that no longer exists, or whose existence cannot be told, gets no
// entry; one whose name cannot be read gets the empty name. A process whose
// directory the owner walk kept in `dirs` is named through it, so the name is
// that of the process that held the sockets; when it has ended since (its
// number perhaps another process's by now) it is gone and gets no entry.
std::vector<Process> nameOwners(const readings::HostTree& tree, const std::vector<int32_t>& owners,
                                const readings::ProcessDirs& dirs);

}  // namespace agent
