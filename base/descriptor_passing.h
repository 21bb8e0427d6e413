// SPDX-License-Identifier: Apache-2.0
// A message and at most one file descriptor with it over a Unix socket
// (SCM_RIGHTS): how a short-lived child hands the agent what it opened.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/unique_fd.h"

namespace base {

// Sends the `size` bytes at `data` over `channel`, with a copy of `fd`
// alongside unless it is negative. Never raises SIGPIPE. Returns what
// sendmsg returns (errno set on -1).
ssize_t sendWithDescriptor(int channel, const void* data, size_t size, int fd);

// Receives one message of at most `size` bytes into `data`; a descriptor
// that came with it is put in `fd`, close-on-exec (any earlier one there is
// closed). Retried on EINTR. Returns what recvmsg returns (errno set on -1).
ssize_t receiveWithDescriptor(int channel, void* data, size_t size, UniqueFd& fd);

}  // namespace base
