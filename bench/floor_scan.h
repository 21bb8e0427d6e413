// SPDX-License-Identifier: Apache-2.0
// The floor of a socket-table reading: the least work any reader of the four
// tables and their owners must do. It reads HOST_PROC/net/{tcp,tcp6,udp,udp6}
// whole without parsing them, and reads the link of every descriptor of every
// process under HOST_PROC, noting only whether it names a socket.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct FloorCounts {
  size_t TableBytes = 0;
  size_t TableRows = 0;    // lines after each table's header, when counted
  size_t Links = 0;        // descriptor links read
  size_t SocketLinks = 0;  // of those, links that name a socket
};

// One pass over the tree rooted at `proc`. Anything that cannot be opened or
// read is skipped; the counts say what was seen. Table rows are counted only
// with `countRows` (the timed passes leave it off, since counting is already
// more than the floor).
FloorCounts floorScan(const std::string& proc, bool countRows);

}  // namespace bench
