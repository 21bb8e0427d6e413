// SPDX-License-Identifier: Apache-2.0
// The kernel's socket tables through its socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag): the same sockets as the text tables under
// /proc/net, in the same order, as binary records, so that a table of tens of
// thousands of sockets costs a few hundred receive calls instead of a text
// rendering of every socket. The dump describes the network namespace of the
// calling thread, which is what /proc/net shows the reading process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "readings/socket_line.h"
#include "base/unique_fd.h"

namespace readings {

// Whether a failure of the diagnostics says that the kernel or the agent's
// confinement does not offer them (no netlink family, no handler for the
// protocol, the call refused), rather than a failure of one dump.
bool socketDiagUnavailable(int err);

// A byte of the receive buffer, left as it comes: the kernel writes what it
// sends and a page it never writes is never touched, where a zeroed buffer
// would be resident whole for an idle host's few hundred bytes of sockets.
struct DiagByte {
  DiagByte() {}  // NOLINT(modernize-use-equals-default): = default would zero
  char Value;
};
static_assert(sizeof(DiagByte) == 1);

// A netlink socket for dumps of the inet tables.
class SocketDiag {
 public:
  // The kernel fills one dump message of at most 32 KiB per receive call
  // (less on older kernels), whatever the buffer offered: a larger buffer
  // saves no call. Twice that leaves room should a kernel fill more.
  static constexpr size_t InitialBuffer = 64 * 1024;

  // Fails when the netlink socket cannot be made (see socketDiagUnavailable).
  // `buffer` is the receive buffer's storage, kept from the last reading
  // (its capacity is used; it is grown to the first size when smaller).
  static base::Result<SocketDiag> open(std::vector<DiagByte> buffer = {});

  // The receive buffer's storage, for the next reading to keep.
  std::vector<DiagByte> releaseBuffer() { return std::move(buffer_); }

  // Dumps the sockets of `table` (its family and protocol) and hands each
  // one to `row` as its text line would decode: the TCP state (request
  // sockets as SYN_RECV, TIME_WAIT entries with their substate), UDP without
  // one, the inode (0 where the text table prints 0). Stops with ETIMEDOUT
  // once `deadline` has passed, looked at between two receive calls. Fails
  // when the kernel answers with an error or the answer is not a dump of
  // that table; the rows handed over by then are all the caller has. With
  // EMSGSIZE a message did not fit the buffer, which has grown since: the
  // caller drops the table's rows and asks again.
  base::Status dump(const KernelTable& table, std::chrono::steady_clock::time_point deadline,
              const std::function<void(const SocketLine&)>& row);

  // Asks for each of the four tables with no state selected: the kernel
  // answers with an empty dump where it has the protocol's handler, and
  // with an error where it has not. The start-up check.
  base::Status probe();

 private:
  SocketDiag(base::UniqueFd fd, std::vector<DiagByte> buffer);
  base::Status request(const KernelTable& table, uint32_t states);
  base::Status receive(const KernelTable& table, std::chrono::steady_clock::time_point deadline,
                 const std::function<void(const SocketLine&)>* row);

  base::UniqueFd fd_;
  bool abandoned_ = false;  // a dump was left before its end
  uint32_t sequence_ = 0;
  std::vector<DiagByte> buffer_;
};

}  // namespace readings
