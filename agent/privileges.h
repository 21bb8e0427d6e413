// SPDX-License-Identifier: Apache-2.0
// What the agent settles about itself at start-up, before any thread runs:
// a root agent gives up every privilege but the two that the socket owner
// walk needs, and the agent says once what it cannot do where it runs: a
// kernel tree variable that names no usable tree, or too few privileges to
// find the owners of other users' sockets.
//
// The owner walk lists /proc/PID/fd of every process (mode 0500, owned by the
// process's user: CAP_DAC_READ_SEARCH) and reads its links (only a tracer may:
// CAP_SYS_PTRACE). Everything else the agent opens is world-readable, or
// reachable with CAP_DAC_READ_SEARCH (mount points under closed directories).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/environment.h"
#include "base/result.h"

namespace agent {

// A capability set as the kernel's bit mask (bit N is capability N).
using CapabilitySet = uint64_t;

constexpr CapabilitySet capabilityBit(int capability) { return CapabilitySet{1} << capability; }

// The capability sets of the calling thread, as the kernel holds them.
struct Capabilities {
  CapabilitySet Effective = 0;
  CapabilitySet Permitted = 0;
  CapabilitySet Inheritable = 0;
  CapabilitySet Bounding = 0;

  bool operator==(const Capabilities&) const = default;
};

// CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH: all a root agent keeps.
CapabilitySet ownerWalkCapabilities();

// The calling thread's capabilities; fails when the kernel refuses to say.
base::Result<Capabilities> readCapabilities();

// For an agent whose effective user is root: sets no-new-privileges and
// limits the bounding, permitted, effective and inheritable sets to those of
// ownerWalkCapabilities() that the agent holds (ambient ones follow). Steps
// already in place are skipped, so under a service manager that limited the
// agent already nothing is asked of the kernel. Best effort: every step is
// tried; the result is the first that failed. Nothing happens, with success,
// for any other user. Capabilities belong to each thread: call before any
// thread starts, and every later thread inherits the limits.
base::Status dropPrivileges();

// The start-up line for an agent whose effective set cannot find the owners
// of other users' sockets (it lacks CAP_SYS_PTRACE, or both
// CAP_DAC_READ_SEARCH and CAP_DAC_OVERRIDE), or nothing.
std::optional<std::string> ownerWalkMessage(CapabilitySet effective);

// Start-up's part here, in order: dropPrivileges, logging
// "Cannot drop privileges: <error>" when it fails; then, checked with the
// privileges that are left, the lines of unusableRootNotes for `env` and the
// line of ownerWalkMessage, each at most once. Returns the lines logged.
std::vector<std::string> settlePrivileges(const Environment& env);

}  // namespace agent
