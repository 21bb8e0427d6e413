// SPDX-License-Identifier: Apache-2.0
// Names of the processes that own sockets, from Proc/<pid>/{comm,status,
// cmdline} of the host tree, and whether such a process still exists
// (Proc/<pid>, or the null signal when Proc is not a mounted tree of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "readings/host_tree.h"

namespace readings {

// Whether the tree's Proc is a mounted tree of its own, in which a process's
// directory exists exactly as long as the process.
bool procTreeIsMounted(const HostTree& tree);

// Whether process `pid` still exists. When the tree's Proc is a mount point,
// Proc/<pid> is examined (absent: false); otherwise the null signal is
// sent (accepted or refused for permission: true; no such process: false).
// Fails on any other error. A pid below 1 names no process: false.
base::Result<bool> processExists(const HostTree& tree, int32_t pid);
// The same, for a caller that asked procTreeIsMounted already (`mounted`):
// the check of many processes in one cycle makes it once.
base::Result<bool> processExists(const HostTree& tree, int32_t pid, bool mounted);

// The process's name: comm when shorter than 15 bytes, else status's Name,
// lengthened from the command line when the kernel cut it short. Fails when
// Proc/<pid>, its status, or its cmdline when needed, cannot be read.
// Each file is read only as far as it can matter: comm 64 bytes, status
// 16 KiB, and cmdline up to its first NUL within 4 KiB (a first argument
// longer than that leaves the name as status gives it). A file that is not a
// regular file cannot be read.
base::Result<std::string> lookupProcessName(const HostTree& tree, int32_t pid);

// lookupProcessName for the process whose directory (Proc/<pid>) is
// open as `dir`, reading its files relative to that handle.
base::Result<std::string> lookupProcessNameAt(int dir);

// Whether the process whose directory (Proc/<pid>) is open as `dir` has
// gone: the kernel refuses every look into the directory of a process that
// ended, even after its number was given to a new process; a directory of a
// plain tree is gone once it has been removed.
bool processGone(int dir);

// Parsing steps, exposed for tests.

// The value of the "Name" key of a status file (key before the first tab,
// trailing colons removed; value trimmed of spaces and tabs), "" when absent.
std::string parseStatusName(std::string_view status);

// `name` lengthened from the first argument of a NUL-separated command line:
// that argument's last path element when it begins with `name`, else `name`.
std::string extendFromCmdline(std::string_view name, std::string_view cmdline);

}  // namespace readings
