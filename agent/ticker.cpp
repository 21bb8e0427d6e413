// SPDX-License-Identifier: Apache-2.0
#include "agent/ticker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace agent {

base::Result<Ticker> Ticker::start(std::chrono::nanoseconds period) {
  if (period.count() <= 0) return base::Error{EINVAL, "ticker period must be positive"};
  base::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return base::systemError(errno, "timerfd_create");
  itimerspec timing{};
  timing.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
  timing.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
  timing.it_value = timing.it_interval;
  if (::timerfd_settime(fd.get(), 0, &timing, nullptr) != 0) return base::systemError(errno, "timerfd_settime");
  return Ticker(std::move(fd));
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    stop();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Ticker::~Ticker() { stop(); }

uint64_t Ticker::consume() {
  if (!fd_.valid()) return 0;
  uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) return expirations;
    if (n < 0 && errno == EINTR) continue;
    return 0;  // EAGAIN: nothing pending after all
  }
}

void Ticker::stop() {
  if (!fd_.valid()) return;
  itimerspec off{};
  ::timerfd_settime(fd_.get(), 0, &off, nullptr);
  fd_.reset();
}

base::Result<base::UniqueFd> openStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked signals stay pending for the signalfd instead of ending the
  // process. Every thread started after this inherits the mask, so neither
  // the workers nor libcurl's resolver threads can take a stop signal.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); err != 0) {
    return base::systemError(err, "pthread_sigmask");
  }
  base::UniqueFd fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return base::systemError(err, "signalfd");
  }
  return fd;
}

}  // namespace agent
