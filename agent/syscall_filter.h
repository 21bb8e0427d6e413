// SPDX-License-Identifier: Apache-2.0
// The agent's own seccomp filters.
//
// Thread start: some container runtimes answer clone3 with EPERM, and glibc
// falls back to clone only on ENOSYS: there no thread would ever start. A
// filter of the agent's own answers clone3 with ENOSYS; among filters that
// give the same action the newest one's errno wins, so glibc then starts its
// threads with clone.
#pragma once

#include "readings/result.h"

namespace agent {

// Installs the filter that answers clone3 with ENOSYS and lets every other
// call through. Call before the first thread: a filter binds the calling
// thread and the threads it starts later. Sets no-new-privileges first (the
// kernel takes a filter from a process without CAP_SYS_ADMIN only then).
readings::Status answerClone3WithEnosys();

}  // namespace agent
