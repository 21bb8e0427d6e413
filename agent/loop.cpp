// SPDX-License-Identifier: Apache-2.0
#include "agent/loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace agent {

namespace {

// Takes the pending stop request. A signalfd hands out whole siginfo records,
// an eventfd needs at least 8 bytes; one read of a buffer that fits several of
// either takes what is pending, and a storm of signals still ends one loop.
void consumeStop(int stopFd) {
  alignas(signalfd_siginfo) char buffer[8 * sizeof(signalfd_siginfo)];
  while (::read(stopFd, buffer, sizeof buffer) < 0 && errno == EINTR) {
  }
}

}  // namespace

void runLoop(Ticker& ticker, int stopFd, const std::function<void()>& cycle) {
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno != EINTR) {
        // Only a lack of kernel memory gets here; back off instead of
        // spinning, and keep the agent alive.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // Any event on the stop descriptor (data, or a pipe whose writer went
    // away) is a stop request. When a tick is pending too, taking the stop
    // first is one of the two equal choices and keeps the exit prompt.
    if (fds[0].revents != 0) {
      consumeStop(stopFd);
      return;
    }
    if (fds[1].revents != 0 && ticker.consume() > 0) cycle();
  }
}

}  // namespace agent
