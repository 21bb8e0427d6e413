// SPDX-License-Identifier: Apache-2.0
// The memory one cycle hands on to the next, and its rules, in one place.
//
// On a host with thousands of sockets a cycle fills megabytes: the socket
// reading's rows and indexes, the report's connection records, its JSON.
// Fresh every cycle, each of these blocks is faulted in page by page, on
// some virtual machines at more cost than the work done in it, so the agent
// keeps them. The agent's loop owns one CycleMemory (main makes it) and
// hands it to the workers through CycleSources::host; a worker abandoned at
// its deadline holds it too, so it outlives the loop when it must.
//
// The rules:
// - A block is kept only up to KeptBlockLimit (base/kept_storage.h): a kept
//   block stays resident between cycles beside the next cycle's report, and
//   a host with tens of thousands of sockets would raise the agent's peak by
//   as much.
// - A kept block is taken whole by one reading at a time: two readings at
//   once (a late worker beside the next) never share storage.
// - A kept block serves while it has room and is at most about twice the
//   need; a new block gets an eighth more room than asked for, so that a
//   slowly growing table does not need a new block every cycle.
// - The report's JSON is kept up to KeptBodyLimit; a longer one is let go
//   after delivery, and its storage is sized to a bound of the report's
//   length, let go when more than twice that (agent/report.cpp).
// - A block too large to be kept is new every cycle, and gets huge pages
//   where it has a whole 2 MiB inside: a new kept-storage block as far as
//   the last reading filled it, a body from a 4 MiB bound on as far as it is
//   sure to be written. Such a block is sized so that its mapping comes out
//   whole huge pages long, and its first 2 MiB are gathered into a huge page
//   at once (MADV_COLLAPSE; base/huge_pages.h). Measured over 50,000
//   synthetic rows (quill-micro-bench, BM_CycleMemorySynthetic), the three
//   together cut a cycle's page faults from about 3,960 to 894; without the
//   gathering 2,938, without the sizing 1,400 to 2,400.
// - The allocator's mmap threshold is fixed at 128 KiB (main), so that every
//   such block has a mapping of its own, returned to the kernel when freed.
#pragma once

#include <cstddef>
#include <string>

#include "agent/report.h"
#include "base/kept_storage.h"
#include "readings/socket_table.h"

namespace agent {

// The largest report JSON kept from one cycle to the next: kept, a longer
// one would stay resident between cycles and add to the next cycle's peak
// beside the socket reading; fresh, it gets huge pages.
constexpr size_t KeptBodyLimit = size_t{2} << 20;

struct CycleMemory {
  // The socket reading's rows and indexes (the network worker's).
  readings::SocketMemory Sockets;
  // The report's connection records: the network worker writes them, the
  // cycle hands their storage back once the report is encoded.
  base::KeptStorage<Connection> Connections;
  // The report's JSON, written and delivered on the main thread only.
  std::string Body;

  // After a delivery: lets the body go when it is longer than KeptBodyLimit.
  void afterDelivery() {
    if (Body.size() > KeptBodyLimit) std::string().swap(Body);
  }
};

}  // namespace agent
