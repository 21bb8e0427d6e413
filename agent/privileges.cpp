// SPDX-License-Identifier: Apache-2.0
#include "agent/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "agent/log.h"
#include "readings/kernel_tree.h"

namespace agent {

namespace {

// The kernel's capability calls, without a library: version 3 takes two
// 32-bit words per set.
bool capabilityGet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool capabilitySet(const __user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

CapabilitySet joinWords(uint32_t low, uint32_t high) { return CapabilitySet{high} << 32 | low; }

// The bounding set, read one capability at a time up to the kernel's last
// one (beyond it PR_CAPBSET_READ fails with EINVAL).
CapabilitySet readBounding() {
  CapabilitySet set = 0;
  for (int cap = 0; cap < 64; ++cap) {
    int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;
    if (held == 1) set |= capabilityBit(cap);
  }
  return set;
}

// Why `path` is not a file of the wanted type, or nothing when it is.
std::optional<std::string> notA(const std::string& path, bool directory) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return readings::systemError(errno, "stat " + path).Message;
  if (directory && !S_ISDIR(st.st_mode)) return path + ": not a directory";
  if (!directory && !S_ISREG(st.st_mode)) return path + ": not a regular file";
  return std::nullopt;
}

}  // namespace

CapabilitySet ownerWalkCapabilities() {
  return capabilityBit(CAP_SYS_PTRACE) | capabilityBit(CAP_DAC_READ_SEARCH);
}

readings::Result<Capabilities> readCapabilities() {
  __user_cap_data_struct data[2]{};
  if (!capabilityGet(data)) return readings::systemError(errno, "capget");
  return Capabilities{joinWords(data[0].effective, data[1].effective),
                      joinWords(data[0].permitted, data[1].permitted),
                      joinWords(data[0].inheritable, data[1].inheritable), readBounding()};
}

readings::Status dropPrivileges() {
  if (::geteuid() != 0) return {};
  readings::Status first;
  auto note = [&first](readings::Status step) {
    if (first.ok() && !step.ok()) first = std::move(step);
  };

  // The agent runs no other program; should anything make it try, nothing
  // gains privileges on the way.
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    note(readings::systemError(errno, "prctl PR_SET_NO_NEW_PRIVS"));
  }

  const CapabilitySet keep = ownerWalkCapabilities();
  const CapabilitySet bounding = readBounding();
  for (int cap = 0; cap < 64; ++cap) {
    if ((bounding & capabilityBit(cap)) == 0 || (keep & capabilityBit(cap)) != 0) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      // Dropping takes CAP_SETPCAP; without it no other drop succeeds either.
      note(readings::systemError(errno, "prctl PR_CAPBSET_DROP"));
      break;
    }
  }

  __user_cap_data_struct data[2]{};
  if (!capabilityGet(data)) {
    note(readings::systemError(errno, "capget"));
    return first;
  }
  bool changed = false;
  for (int word = 0; word < 2; ++word) {
    const auto mask = static_cast<uint32_t>(keep >> (32 * word));
    for (uint32_t* set : {&data[word].effective, &data[word].permitted, &data[word].inheritable}) {
      changed |= (*set & ~mask) != 0;
      *set &= mask;
    }
  }
  // Ambient capabilities outside the new permitted and inheritable sets go
  // with them.
  if (changed && !capabilitySet(data)) note(readings::systemError(errno, "capset"));
  return first;
}

std::optional<std::string> unusableRootMessage(const char* variable) {
  const std::string value = readings::envOrEmpty(variable);
  if (value.empty()) return std::nullopt;
  const std::string_view name(variable);
  std::optional<std::string> problem = notA(value, true);
  std::string_view tree = "/dev";
  if (name == "HOST_ROOT") {
    // The host's root: each partition is looked up below it.
    tree = "/";
  } else if (name == "HOST_PROC") {
    tree = "/proc";
    if (!problem) problem = notA(readings::joinPath(value, {"stat"}), false);
  } else if (name == "HOST_SYS") {
    tree = "/sys";
    if (!problem) problem = notA(readings::joinPath(value, {"dev", "block"}), true);
  }
  if (!problem) return std::nullopt;
  return encodeControlBytes(std::string(name) + " \"" + value + "\" is not a " + std::string(tree) + " tree: " + *problem);
}

std::optional<std::string> ownerWalkMessage(CapabilitySet effective) {
  const bool trace = (effective & capabilityBit(CAP_SYS_PTRACE)) != 0;
  const bool list = (effective & (capabilityBit(CAP_DAC_READ_SEARCH) | capabilityBit(CAP_DAC_OVERRIDE))) != 0;
  if (trace && list) return std::nullopt;
  return "Sockets of other users' processes will carry pid 0: the agent needs CAP_SYS_PTRACE and "
         "CAP_DAC_READ_SEARCH to find their owners";
}

std::vector<std::string> settlePrivileges() {
  std::vector<std::string> lines;
  if (readings::Status dropped = dropPrivileges(); !dropped.ok()) {
    lines.push_back("Cannot drop privileges: " + dropped.error().Message);
  }
  for (const char* variable : {"HOST_PROC", "HOST_SYS", "HOST_DEV", "HOST_ROOT"}) {
    if (std::optional<std::string> line = unusableRootMessage(variable)) lines.push_back(std::move(*line));
  }
  if (readings::Result<Capabilities> caps = readCapabilities(); caps.ok()) {
    if (std::optional<std::string> line = ownerWalkMessage(caps->Effective)) lines.push_back(std::move(*line));
  }
  for (const std::string& line : lines) logLine(line);
  return lines;
}

}  // namespace agent
