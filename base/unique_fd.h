// SPDX-License-Identifier: Apache-2.0
// The one owner of a file descriptor: every descriptor the agent opens (files,
// directories, sockets, timers, the stop signals' descriptor) is held by a
// UniqueFd from the call that made it, so it is closed on every way out.
#pragma once

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative value holds nothing (a failed open's result).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, -1 when none is held.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (a failing close is not reported: the
  // descriptor is gone either way) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace base
