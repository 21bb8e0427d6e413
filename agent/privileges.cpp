// SPDX-License-Identifier: Apache-2.0
#include "agent/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "agent/log.h"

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

}  // namespace

CapabilitySet ownerWalkCapabilities() {
  return capabilityBit(CAP_SYS_PTRACE) | capabilityBit(CAP_DAC_READ_SEARCH);
}

base::Result<Capabilities> readCapabilities() {
  __user_cap_data_struct data[2]{};
  if (!capabilityGet(data)) return base::systemError(errno, "capget");
  return Capabilities{joinWords(data[0].effective, data[1].effective),
                      joinWords(data[0].permitted, data[1].permitted),
                      joinWords(data[0].inheritable, data[1].inheritable), readBounding()};
}

base::Status dropPrivileges() {
  if (::geteuid() != 0) return {};
  base::Status first;
  auto note = [&first](base::Status step) {
    if (first.ok() && !step.ok()) first = std::move(step);
  };

  // The agent runs no other program; should anything make it try, nothing
  // gains privileges on the way.
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    note(base::systemError(errno, "prctl PR_SET_NO_NEW_PRIVS"));
  }

  const CapabilitySet keep = ownerWalkCapabilities();
  const CapabilitySet bounding = readBounding();
  for (int cap = 0; cap < 64; ++cap) {
    if ((bounding & capabilityBit(cap)) == 0 || (keep & capabilityBit(cap)) != 0) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      // Dropping takes CAP_SETPCAP; without it no other drop succeeds either.
      note(base::systemError(errno, "prctl PR_CAPBSET_DROP"));
      break;
    }
  }

  __user_cap_data_struct data[2]{};
  if (!capabilityGet(data)) {
    note(base::systemError(errno, "capget"));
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
  if (changed && !capabilitySet(data)) note(base::systemError(errno, "capset"));
  return first;
}

std::optional<std::string> ownerWalkMessage(CapabilitySet effective) {
  const bool trace = (effective & capabilityBit(CAP_SYS_PTRACE)) != 0;
  const bool list = (effective & (capabilityBit(CAP_DAC_READ_SEARCH) | capabilityBit(CAP_DAC_OVERRIDE))) != 0;
  if (trace && list) return std::nullopt;
  return "Sockets of other users' processes will carry pid 0: the agent needs CAP_SYS_PTRACE and "
         "CAP_DAC_READ_SEARCH to find their owners";
}

std::vector<std::string> settlePrivileges(const Environment& env) {
  std::vector<std::string> lines;
  if (base::Status dropped = dropPrivileges(); !dropped.ok()) {
    lines.push_back("Cannot drop privileges: " + dropped.error().Message);
  }
  for (std::string& line : unusableRootNotes(env)) lines.push_back(std::move(line));
  if (base::Result<Capabilities> caps = readCapabilities(); caps.ok()) {
    if (std::optional<std::string> line = ownerWalkMessage(caps->Effective)) lines.push_back(std::move(*line));
  }
  for (const std::string& line : lines) logLine(line);
  return lines;
}

}  // namespace agent
