// SPDX-License-Identifier: Apache-2.0
// The agent's environment, read once at start-up and nowhere else.
//
// Everything the agent takes from its environment is read here, from one
// list of variables, into one value that start-up hands on: the host tree
// (HOST_PROC, HOST_SYS, HOST_DEV, HOST_ROOT, HOST_PROC_MOUNTINFO) that every
// reading is given, the service manager's credential directory
// (CREDENTIALS_DIRECTORY) and readiness socket (NOTIFY_SOCKET), and whether
// the system call filter goes on (QUILL_SYSCALL_FILTER). A variable
// set to the empty string counts as unset. libcurl and the C library read
// their own variables (proxies, locale); those are not the agent's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "readings/host_tree.h"

namespace agent {

struct Environment {
  // The trees the readings read: each root from its variable, the default
  // root where it is unset.
  readings::HostTree Tree;
  // HOST_PROC, HOST_SYS and HOST_DEV as given, "" where unset: a root the
  // operator named is checked at start-up (unusableRootNotes), a default one
  // is not.
  std::string HostProc, HostSys, HostDev;
  std::string CredentialsDirectory;
  // NOTIFY_SOCKET, absent when unset (see notifySocketAddress).
  std::optional<std::string> NotifySocket;
  // QUILL_SYSCALL_FILTER: false when "off" (see syscallFilterWanted).
  bool SyscallFilter = true;

  bool operator==(const Environment&) const = default;
};

// The environment from `envp`, a list of "NAME=value" strings ending in a
// null pointer, as the kernel hands it to main. Entries without '=' are
// passed over; of two entries of one name, the first counts, as getenv takes
// it.
Environment environmentFrom(const char* const* envp);

// The process's own environment (environ).
Environment readEnvironment();

// The start-up line for a kernel tree variable (HOST_PROC, HOST_SYS,
// HOST_DEV, HOST_ROOT) whose `value` is not empty but names no usable tree,
// or nothing. A /proc tree holds a regular file "stat", a /sys tree a
// directory "dev/block", a /dev tree and a host root (a "/ tree") are
// directories:
//   HOST_PROC "/nowhere" is not a /proc tree: stat /nowhere: No such file or directory
// Control bytes of the value are percent-encoded, so the line stays one line.
std::optional<std::string> unusableRootMessage(const char* variable, const std::string& value);

// The lines of unusableRootMessage for HOST_PROC, HOST_SYS, HOST_DEV and
// HOST_ROOT of `env`, in that order.
std::vector<std::string> unusableRootNotes(const Environment& env);

}  // namespace agent
