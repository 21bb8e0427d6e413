// SPDX-License-Identifier: Apache-2.0
// The host's TCP and UDP sockets over IPv4 and IPv6, from Proc/net/{tcp,tcp6,
// udp,udp6} of the host tree, with the process that holds each one, from the
// descriptor links under Proc/<pid>/fd. The lines are decoded by socket_line and
// the owners found by socket_owners.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kept_storage.h"
#include "base/result.h"
#include "readings/host_tree.h"
#include "readings/socket_line.h"
#include "readings/socket_owners.h"

namespace readings {

// One row of the socket table as a visitor receives it. The texts are views
// that stay valid only during the call.
struct SocketRow {
  SocketType Type = SocketType::Stream;
  std::string_view LocalAddress;
  uint32_t LocalPort = 0;
  std::string_view RemoteAddress;
  uint32_t RemotePort = 0;
  std::string_view Status;
  int32_t Pid = 0;  // 0 when no owner was found
};

// The storage that one socket reading hands on to the next: the decoded
// rows, the index that drops repeated rows and the owner index, and how
// many rows the last reading kept. On a host with thousands of sockets each
// of them is megabytes, which fresh every cycle cost page faults, on some
// virtual machines more than the work done in them. Its owner (the agent's
// cycle memory) hands it to every reading; two readings at once (one past
// its deadline beside the next) each take whole blocks, never the same.
struct SocketMemory {
  // The dedup index's slot: row number + 1, 0 when empty.
  struct RowSlot {
    uint32_t Row = 0;
    bool empty() const { return Row == 0; }
  };

  base::KeptStorage<SocketLine> Rows;
  base::KeptStorage<RowSlot> RowIndex;
  base::KeptStorage<SocketOwners::Slot> OwnerIndex;
  // The next reading sizes its row table and indexes from it (with an
  // eighth more), so that tens of thousands of rows are not grown by
  // doubling: each doubling copies every row so far into a fresh block.
  std::atomic<size_t> LastRowCount{0};
};

// What a reading hands its rows to, so that the caller builds its own
// records from them without a copy in between.
class SocketRowVisitor {
 public:
  // Called once, before the first row, with the number of rows to come.
  virtual void expect(size_t rows) = 0;
  virtual void row(const SocketRow& row) = 0;
  // Called once, after the last row, with the open directories of the
  // processes found as owners; a visitor that reads nothing more of them
  // lets them close.
  virtual void ownerDirs(ProcessDirs dirs) { (void)dirs; }

 protected:
  ~SocketRowVisitor() = default;
};

// Hands every socket row to `visitor`, in table order (tcp, tcp6, udp,
// udp6), rows with identical type, endpoints and status kept once (the
// first, with its owner). Status is the TCP state name ("" for a code the
// kernel should not print) or "NONE" for UDP; Pid is the first process met in
// directory order holding a descriptor to the socket, 0 when none. Lines with
// fewer than 10 fields or an address that cannot be decoded are skipped.
// The owner walk stops after `ownerBudget` (findSocketOwners): the rows whose
// owner it had not found by then carry pid 0. Fails, before any row is handed
// over, when Proc cannot be listed, a descriptor directory fails other
// than by permission or disappearance, tcp or udp cannot be read, or tcp6 or
// udp6 exists but cannot be read. The reading's storage comes from `memory`
// and goes back there after the visitor had the rows; without one, the
// reading works in fresh storage.
base::Status visitInetSockets(const HostTree& tree, SocketRowVisitor& visitor,
                              std::chrono::nanoseconds ownerBudget = OwnerWalkBudget,
                              SocketMemory* memory = nullptr);

}  // namespace readings
