// SPDX-License-Identifier: Apache-2.0
#include "agent/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "base/files.h"
#include "base/text.h"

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

CapabilitySet keptCapabilities(CapabilitySet permittedAtStart) {
  const CapabilitySet wanted = ownerWalkCapabilities() | capabilityBit(CAP_BPF) | capabilityBit(CAP_PERFMON);
  return ownerWalkCapabilities() | (permittedAtStart & wanted);
}

AgentUser agentUserIn(std::string_view passwd) {
  for (const std::string& line : base::splitLines(passwd)) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t colon = line.find(':', start);
      fields.push_back(std::string_view(line).substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 4 || fields[0] != "quill-agent") continue;
    AgentUser user;
    uint32_t uid = 0, gid = 0;
    if (!base::parseDecimal(fields[2], uid) || !base::parseDecimal(fields[3], gid) || uid == 0 || gid == 0) return {};
    user.Uid = uid;
    user.Gid = gid;
    return user;
  }
  return {};
}

AgentUser agentUser() {
  // The package makes the user in the local database. Reading the file
  // rather than asking the C library keeps the name service's modules (and
  // the daemons they may talk to) out of a process that runs for months with
  // the owner walk's capabilities.
  base::Result<std::string> passwd = base::readWholeFile("/etc/passwd");
  return passwd.ok() ? agentUserIn(*passwd) : AgentUser{};
}

Dropped dropPrivileges(base::Status& first) {
  Dropped dropped;
  if (::geteuid() != 0) return dropped;
  auto note = [&first](base::Status step) {
    if (first.ok() && !step.ok()) first = std::move(step);
  };

  note(noNewPrivileges());

  __user_cap_data_struct data[2]{};
  if (!capabilityGet(data)) {
    note(base::systemError(errno, "capget"));
    return dropped;
  }
  const CapabilitySet keep = keptCapabilities(joinWords(data[0].permitted, data[1].permitted));
  const CapabilitySet bounding = readBounding();
  for (int cap = 0; cap < 64; ++cap) {
    if ((bounding & capabilityBit(cap)) == 0 || (keep & capabilityBit(cap)) != 0) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      // Dropping takes CAP_SETPCAP; without it no other drop succeeds either.
      note(base::systemError(errno, "prctl PR_CAPBSET_DROP"));
      break;
    }
  }

  // A uid 0 process with nothing but the kept capabilities still owns every
  // root-owned file: the agent becomes an ordinary user. Across the switch
  // the kernel keeps the permitted set only with PR_SET_KEEPCAPS; the
  // effective set it empties, and capset below sets it again.
  const AgentUser user = agentUser();
  base::Status switched;
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    switched = base::systemError(errno, "prctl PR_SET_KEEPCAPS");
  } else if (::setgroups(0, nullptr) != 0) {
    switched = base::systemError(errno, "setgroups");
  } else if (::setresgid(user.Gid, user.Gid, user.Gid) != 0) {
    switched = base::systemError(errno, "setresgid " + std::to_string(user.Gid));
  } else if (::setresuid(user.Uid, user.Uid, user.Uid) != 0) {
    switched = base::systemError(errno, "setresuid " + std::to_string(user.Uid));
  } else {
    dropped.Became = user;
  }
  ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  note(std::move(switched));

  if (!capabilityGet(data)) {
    note(base::systemError(errno, "capget"));
    return dropped;
  }
  bool changed = false;
  for (int word = 0; word < 2; ++word) {
    const auto mask = static_cast<uint32_t>(keep >> (32 * word));
    changed |= (data[word].effective & mask) != (data[word].permitted & mask);
    for (uint32_t* set : {&data[word].effective, &data[word].permitted, &data[word].inheritable}) {
      changed |= (*set & ~mask) != 0;
      *set &= mask;
    }
    // What is kept is in force: the switch emptied the effective set.
    data[word].effective = data[word].permitted;
  }
  // Ambient capabilities outside the new permitted and inheritable sets go
  // with them.
  if (changed && !capabilitySet(data)) note(base::systemError(errno, "capset"));
  if (capabilityGet(data)) dropped.Kept = joinWords(data[0].effective, data[1].effective);
  return dropped;
}

base::Status noNewPrivileges() {
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) return {};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::systemError(errno, "prctl PR_SET_NO_NEW_PRIVS");
  return {};
}

std::string becameMessage(const AgentUser& user, CapabilitySet kept) {
  static constexpr std::pair<int, std::string_view> Names[] = {{CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"},
                                                               {CAP_SYS_PTRACE, "CAP_SYS_PTRACE"},
                                                               {CAP_PERFMON, "CAP_PERFMON"},
                                                               {CAP_BPF, "CAP_BPF"}};
  std::string line = "Running as uid " + std::to_string(user.Uid) + ", gid " + std::to_string(user.Gid) + ", with ";
  std::string names;
  for (const auto& [cap, name] : Names) {
    if ((kept & capabilityBit(cap)) == 0) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return line + (names.empty() ? std::string("no capabilities") : names);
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
  base::Status failed;
  const Dropped dropped = dropPrivileges(failed);
  if (!failed.ok()) lines.push_back("Cannot drop privileges: " + failed.error().Message);
  if (dropped.Became) lines.push_back(becameMessage(*dropped.Became, dropped.Kept));
  for (std::string& line : unusableRootNotes(env)) lines.push_back(std::move(line));
  if (base::Result<Capabilities> caps = readCapabilities(); caps.ok()) {
    if (std::optional<std::string> line = ownerWalkMessage(caps->Effective)) lines.push_back(std::move(*line));
  }
  for (const std::string& line : lines) logLine(line);
  return lines;
}

}  // namespace agent
