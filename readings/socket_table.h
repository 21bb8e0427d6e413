// SPDX-License-Identifier: Apache-2.0
// The host's TCP and UDP sockets over IPv4 and IPv6, from the kernel's four
// tables (tcp, tcp6, udp, udp6), with the process that holds each one, from
// the descriptor links under Proc/<pid>/fd of the host tree. Where Proc is a
// procfs mount its net/ files show the reading process's own network
// namespace, which the kernel's socket diagnostics (socket_diag) also
// describe, in the same order and far cheaper: the tables are dumped there.
// A tree that is not procfs (a copy, a fixture) is read as text (socket_line
// decodes the lines), and so is any table whose dump fails. The owners come
// from findOwnersOfSockets (owner_iterator.h): the BPF owner iterator where
// it is in use, else the descriptor walk of socket_owners.
//
// A socket row takes four shapes on its way to the report, each for a reason
// the hot path has:
//   SocketLine  (socket_line.h) the decoded table line or dump record: the
//               key in binary (addresses as 16 bytes, the state as a code)
//               and the inode. 48 bytes with no text, so that tens of
//               thousands of rows are deduplicated and looked up in the
//               owner index without a string each.
//   SocketRow   the row as a visitor receives it: texts formatted once, as
//               views into the reading's buffers, so the caller builds its
//               own record without a copy in between.
//   Connection  (agent/report.h) the report's record, owned by the agent.
// SocketKey is the part of a SocketLine that decides which rows are the same
// row; Endpoint (socket_line.h) is one decoded address field as text. The
// tests' SocketEntry (tests/support.h) is a SocketRow with strings of its
// own, for comparing whole lists; the agent never builds one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kept_storage.h"
#include "base/result.h"
#include "readings/host_tree.h"
#include "readings/socket_diag.h"
#include "readings/socket_line.h"
#include "readings/socket_owners.h"

namespace readings {

// Where a reading takes the four tables from.
enum class TableSource : uint8_t {
  Auto,      // sock_diag where Proc is procfs and it is not turned off, else text
  Text,      // the text files under Proc/net
  SockDiag,  // sock_diag only: a dump that fails fails the reading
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
  // The sock_diag receive buffer: fresh each cycle, its pages would be
  // faulted in again every cycle.
  base::KeptStorage<DiagByte> DiagBuffer;
  // The next reading sizes its row table and indexes from it (with an
  // eighth more), so that tens of thousands of rows are not grown by
  // doubling: each doubling copies every row so far into a fresh block.
  std::atomic<size_t> LastRowCount{0};
};

// How one reading runs.
struct SocketReadOptions {
  TableSource Source = TableSource::Auto;
  // The owner search's own limit (findOwnersOfSockets), either source.
  std::chrono::nanoseconds OwnerBudget = OwnerWalkBudget;
  // When the reading's result is no longer wanted: every loop of the reading
  // that looks at the clock (between two reads or receive calls of a table,
  // the owner walk's) stops there, and the reading fails with ETIMEDOUT.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  // Where the reading's storage comes from and goes back to after the
  // visitor had the rows; without one, the reading works in fresh storage.
  SocketMemory* Memory = nullptr;
};

// Whether the tree's Proc is a procfs mount (statfs), whose net/ tables are
// the reading process's network namespace's.
bool procTreeIsProcfs(const HostTree& tree);

// Turns the dumps of TableSource::Auto off for the rest of the process (the
// start-up check found sock_diag unavailable), or on again.
void useSocketDiag(bool use);

// The start-up check of TableSource::Auto: nothing when the tables are read
// as text anyway (Proc is not procfs) or sock_diag answers for all four
// tables; otherwise the reason it does not, and the dumps are turned off.
std::optional<base::Error> checkSocketDiag(const HostTree& tree);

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
  // Called once, after the rows, with how far the owner walk came.
  virtual void ownerWalk(const OwnerWalkOutcome& outcome) { (void)outcome; }

 protected:
  ~SocketRowVisitor() = default;
};

// Hands every socket row to `visitor`, in table order (tcp, tcp6, udp,
// udp6), rows with identical type, endpoints and status kept once (the
// first, with its owner). Status is the TCP state name ("" for a code the
// kernel should not print) or "NONE" for UDP; Pid is the first process, in
// ascending process and then descriptor order, holding a descriptor to the
// socket, 0 when none. Lines with
// fewer than 10 fields or an address that cannot be decoded are skipped.
// The owner search stops after `ownerBudget` (findOwnersOfSockets): the rows
// whose owner it had not found by then carry pid 0. Fails, before any row is handed
// over, when Proc cannot be listed, a descriptor directory fails other
// than by permission or disappearance, tcp or udp cannot be read, or tcp6 or
// udp6 exists but cannot be read.
base::Status visitInetSockets(const HostTree& tree, SocketRowVisitor& visitor,
                              std::chrono::nanoseconds ownerBudget = OwnerWalkBudget);
base::Status visitInetSockets(const HostTree& tree, SocketRowVisitor& visitor, const SocketReadOptions& options);

// The decoded lines of the four tables in table order, before the repeats
// are dropped and without owners: what the two sources are compared on.
base::Result<std::vector<SocketLine>> readSocketLines(const HostTree& tree, TableSource source);

}  // namespace readings
