// SPDX-License-Identifier: Apache-2.0
// What the agent settles about itself at start-up, before any thread runs:
// a root agent gives up every privilege but the two that the socket owner
// walk needs (and CAP_BPF and CAP_PERFMON for the BPF owner iterator, when
// it holds them), and the agent says once what it cannot do where it runs: a
// kernel tree variable that names no usable tree, or too few privileges to
// find the owners of other users' sockets.
//
// The owner walk lists /proc/PID/fd of every process (mode 0500, owned by the
// process's user: CAP_DAC_READ_SEARCH) and reads its links (only a tracer may:
// CAP_SYS_PTRACE). Everything else the agent opens is world-readable, or
// reachable with CAP_DAC_READ_SEARCH (mount points under closed directories).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH: what the owner walk needs.
CapabilitySet ownerWalkCapabilities();

// The calling thread's capabilities; fails when the kernel refuses to say.
base::Result<Capabilities> readCapabilities();

// What a root agent keeps, given the permitted set it started with: the two
// of ownerWalkCapabilities(), and CAP_BPF and CAP_PERFMON when it holds them
// (the BPF owner iterator needs both). Only capabilities it holds are kept.
CapabilitySet keptCapabilities(CapabilitySet permittedAtStart);

// The unprivileged user a root agent becomes: the "quill-agent" user and its
// group where /etc/passwd has it (and neither is root), else 65534 for both.
// The package makes that user there; a user only a network directory knows
// is not looked up.
struct AgentUser {
  uid_t Uid = 65534;
  gid_t Gid = 65534;

  bool operator==(const AgentUser&) const = default;
};
AgentUser agentUser();
// The same from the text of a passwd file.
AgentUser agentUserIn(std::string_view passwd);

// What dropPrivileges did: the user it became and the capabilities it kept
// (nothing for an agent that was not root).
struct Dropped {
  std::optional<AgentUser> Became;
  CapabilitySet Kept = 0;
};

// For an agent whose effective user is root: sets no-new-privileges, limits
// the bounding set to keptCapabilities(), then becomes agentUser() (keeping
// capabilities across the switch, with no supplementary groups) and limits
// the effective, permitted and inheritable sets to the kept ones (ambient
// ones follow). Steps already in place are skipped. Best effort: every step
// is tried (the user switch stops at its first failing call, and the agent
// then stays root with the capabilities limited all the same); the first
// failure is returned in `first`. Nothing happens for any other user.
// Capabilities belong to each thread: call before any thread starts, and
// every later thread inherits the limits.
Dropped dropPrivileges(base::Status& first);

// Sets no-new-privileges unless it is set: the agent runs no other program,
// and should anything make it try, nothing gains privileges on the way (a
// seccomp filter also asks for it).
base::Status noNewPrivileges();

// The start-up line of a root agent that became another user:
//   Running as uid 65534, gid 65534, with CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE
std::string becameMessage(const AgentUser& user, CapabilitySet kept);

// The start-up line for an agent whose effective set cannot find the owners
// of other users' sockets (it lacks CAP_SYS_PTRACE, or both
// CAP_DAC_READ_SEARCH and CAP_DAC_OVERRIDE), or nothing.
std::optional<std::string> ownerWalkMessage(CapabilitySet effective);

// Start-up's part here, in order: dropPrivileges, logging
// "Cannot drop privileges: <error>" when it fails and the line of
// becameMessage when the user switch happened; then, checked with the
// privileges that are left, the lines of unusableRootNotes for `env` and the
// line of ownerWalkMessage, each at most once. Returns the lines logged.
std::vector<std::string> settlePrivileges(const Environment& env);

}  // namespace agent
