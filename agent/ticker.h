// SPDX-License-Identifier: Apache-2.0
// What drives the agent's loop: a periodic timer, and the stop signals
// turned into a descriptor, so that the loop waits on both at once.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "base/unique_fd.h"

namespace agent {

// A periodic CLOCK_MONOTONIC timer: the first expiry one period after
// creation, then one per period on that grid. Expirations that pass while
// nobody reads collapse into one readable count, so ticks never pile up.
class Ticker {
 public:
  // Fails when the timer cannot be created or armed (or the period is not
  // positive).
  static base::Result<Ticker> start(std::chrono::nanoseconds period);

  Ticker(Ticker&& other) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker();

  // The descriptor to poll for readability; -1 once stopped.
  int fd() const { return fd_.get(); }
  // Expirations since the last call (0 when none is pending). Never blocks.
  uint64_t consume();
  // Disarms and closes the timer.
  void stop();

 private:
  explicit Ticker(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Blocks SIGINT and SIGTERM in the calling thread (threads it creates later
// inherit the mask, so none of them can take the signals) and returns a
// signalfd that becomes readable when one is pending. Call on the main thread
// before any other thread is started. Fails when the signalfd cannot be made;
// the signals are then unblocked again and keep their default effect.
base::Result<base::UniqueFd> openStopSignals();

}  // namespace agent
