// SPDX-License-Identifier: Apache-2.0
// Load for the socket-table benchmark: child processes that each open a share
// of real loopback sockets (TCP listeners, connected TCP pairs over 127.0.0.1
// and ::1, bound UDP sockets) and hold them until they are stopped.
//
// The children die with the benchmark on every exit path: each asks the
// kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG), blocks on a
// pipe whose write end only the parent holds, and is killed and reaped by
// stop(), by the destructor, at exit() and from the SIGINT/SIGTERM/SIGHUP
// handler that installHolderCleanup() sets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace bench {

// What one size of load is made of, so the benchmark can print it.
struct LoadMix {
  size_t Listeners = 0;
  size_t TcpPairs4 = 0;  // each pair is two sockets: the client and the accepted end
  size_t TcpPairs6 = 0;
  size_t Udp4 = 0;
  size_t Udp6 = 0;
  // UDP sockets on ports 10000 on of one address per child (127.202.<child
  // + 1>.1), the flood shape; or all on one SO_REUSEPORT port (127.203.0.1
  // port 9999), the reuse-group shape.
  size_t UdpFlood = 0;
  size_t UdpGroup = 0;

  size_t sockets() const { return Listeners + 2 * (TcpPairs4 + TcpPairs6) + Udp4 + Udp6 + UdpFlood + UdpGroup; }
};

// How `sockets` sockets are split in one child: one listener per family, a
// fifth of the rest as UDP, the remainder as connected TCP pairs alternating
// between the families. Exposed so the split can be printed.
LoadMix childMix(size_t sockets);

// The kind of load.
enum class LoadShape { Mixed, UdpFlood, UdpGroup };

class LoadHolders {
 public:
  // Forks `procs` children that together hold `sockets` sockets (spread as
  // evenly as possible) and waits until every child reports its sockets open.
  // Fails, with every child already stopped, when a fork fails, a child
  // cannot open its share (the error names the child and the call), or the
  // children are not ready within `readyTimeoutMs`.
  static base::Result<LoadHolders> start(size_t sockets, size_t procs, int readyTimeoutMs,
                                             LoadShape shape = LoadShape::Mixed);

  LoadHolders(LoadHolders&& other) noexcept;
  LoadHolders& operator=(LoadHolders&&) = delete;
  LoadHolders(const LoadHolders&) = delete;
  LoadHolders& operator=(const LoadHolders&) = delete;
  ~LoadHolders();

  const std::vector<pid_t>& pids() const { return pids_; }
  // The split actually opened, summed over the children.
  const LoadMix& mix() const { return mix_; }

  // Kills and reaps every child; their sockets close with a reset, so no
  // TIME_WAIT rows are left behind for the next size.
  void stop();

 private:
  LoadHolders() = default;

  std::vector<pid_t> pids_;
  int holdFd_ = -1;  // write end of the pipe the children block on
  LoadMix mix_;
};

// Installs the exit-time and signal-time cleanup that kills every child
// still registered. Call once, before the first start().
void installHolderCleanup();

}  // namespace bench
