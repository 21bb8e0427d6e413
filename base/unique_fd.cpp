// SPDX-License-Identifier: Apache-2.0
#include "base/unique_fd.h"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails (EINTR included), so
  // it is never closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace base
