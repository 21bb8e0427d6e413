// SPDX-License-Identifier: Apache-2.0
// Which producer finds the owners of the sockets, settled once at start-up:
// the BPF task_file iterator (readings/owner_iterator) where it can work, the
// walk of HOST_PROC/<pid>/fd otherwise. Both give the same owners; the
// iterator spares the kernel a readlink per descriptor.
#pragma once

#include <optional>
#include <string>

#include "agent/privileges.h"
#include "readings/host_tree.h"

namespace agent {

// What decides whether the iterator may be tried.
struct OwnerSourceFacts {
  bool Built = false;            // this build has the iterator
  CapabilitySet Effective = 0;   // the agent's effective capabilities
  bool KernelBtf = false;        // /sys/kernel/btf/vmlinux is readable
  bool SamePidNamespace = false;  // HOST_PROC numbers processes as the agent's own PID namespace does
};

// CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN, which holds both on kernels
// before 5.8): what loading a tracing program and reading kernel memory
// through it take.
bool mayLoadOwnerIterator(CapabilitySet effective);

// Why the walk has to be used, or nothing when the iterator may be tried.
std::optional<std::string> ownerWalkReason(const OwnerSourceFacts& facts);

// Whether the /proc tree of `tree` (HOST_PROC) belongs to the agent's own PID
// namespace: there, HOST_PROC/self/status names the agent in that one
// namespace only ("NSpid:" with one number). The iterator numbers processes
// as the agent's namespace does; a tree of another namespace (a host's /proc
// mounted into a container) numbers them otherwise, and gets the walk.
bool procTreeOfOwnPidNamespace(const readings::HostTree& tree);

// The facts of this agent, as it runs, reading the host tree `tree`.
OwnerSourceFacts currentOwnerSourceFacts(const readings::HostTree& tree);

// Start-up's part, after the privileges are settled and before any worker
// or the agent's own system-call filter: loads the iterator when the facts
// allow and makes the readings use it, then logs once which producer is used
// and why:
//   Socket owners through the BPF iterator
//   Socket owners through the descriptor walk: no CAP_BPF and CAP_PERFMON
// Returns the line logged.
std::string settleOwnerSource(const readings::HostTree& tree);

}  // namespace agent
