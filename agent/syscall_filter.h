// SPDX-License-Identifier: Apache-2.0
// The agent's own seccomp filters.
//
// Thread start: some container runtimes answer clone3 with EPERM, and glibc
// falls back to clone only on ENOSYS: there no thread would ever start. A
// filter of the agent's own answers clone3 with ENOSYS; among filters that
// give the same action the newest one's errno wins, so glibc then starts its
// threads with clone.
//
// After start-up: an allow-list of the calls the cycle makes (measured with
// scripts/trace_syscalls.sh). Everything else fails with EPERM: ptrace and
// the other ways into another process's memory (process_vm_readv/writev,
// pidfd_getfd), open_by_handle_at (any file by handle, given
// CAP_DAC_READ_SEARCH), mount and the other mount calls, bpf but for the one
// command the BPF owner iterator makes each cycle, kexec, modules, execve,
// namespaces, keyrings, io_uring, perf. EPERM rather than a kill, so that a
// library's unexpected call is a failed reading or delivery, not a crash
// loop.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent {

// Installs the filter that answers clone3 with ENOSYS and lets every other
// call through. Call before the first thread: a filter binds the calling
// thread and the threads it starts later. Sets no-new-privileges first (the
// kernel takes a filter from a process without CAP_SYS_ADMIN only then).
base::Status answerClone3WithEnosys();

// The allow-list: the calls the agent may make once started, each by the
// kernel's name for it. A call this kernel's table does not have is left
// out.
struct AllowedCall {
  std::string_view Name;
  // What the call is allowed for, when not every use: the first argument
  // (bpf's command, tgkill's process: ThisProcess) or the second (kill's
  // signal) must equal Value, or bits Mask of the first (clone's flags) must
  // all be set.
  enum class Only { Any, FirstArgument, SecondArgument, FirstArgumentBits } Limit = Only::Any;
  long Value = 0;
};
constexpr long ThisProcess = -1;  // AllowedCall::Value: the agent's own process id
const std::vector<AllowedCall>& allowedCalls();

// Installs the allow-list on every thread of the process. Call once the
// agent has done everything that only start-up does (read its URL, built
// its HTTP client, read its identity, given up its privileges, loaded the
// BPF program). Needs no-new-privileges (answerClone3WithEnosys sets it).
base::Status confineSystemCalls();

// Whether the allow-list is wanted, from the value of QUILL_SYSCALL_FILTER:
// "off" turns it off (for debugging with tools that make calls of their
// own); anything else, or unset, keeps it on.
bool syscallFilterWanted(std::string_view setting);

}  // namespace agent
