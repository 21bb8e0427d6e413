// SPDX-License-Identifier: Apache-2.0
// Test launcher: runs a program in which the kernel refuses some calls, as an
// older kernel or a container runtime's seccomp profile does.
//
//   refuse_calls --errno ENOSYS|EPERM CALL[,CALL...] -- PROGRAM [ARGUMENTS...]
//
// Installs a seccomp filter (libseccomp) that answers each named call with
// that error number and allows everything else, then executes PROGRAM, which
// keeps the filter. Exits with 125 when it cannot do so (a call name this
// architecture does not know, a kernel without seccomp filters).
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int CannotLaunch = 125;

int usage() {
  std::fprintf(stderr, "usage: refuse_calls --errno ENOSYS|EPERM CALL[,CALL...] -- PROGRAM [ARGUMENTS...]\n");
  return CannotLaunch;
}

std::vector<std::string> splitCommas(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    out.emplace_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string_view(argv[1]) != "--errno" || std::string_view(argv[4]) != "--") return usage();
  const std::string_view name(argv[2]);
  int err = 0;
  if (name == "ENOSYS") {
    err = ENOSYS;
  } else if (name == "EPERM") {
    err = EPERM;
  } else {
    return usage();
  }

  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    std::fprintf(stderr, "refuse_calls: seccomp_init failed\n");
    return CannotLaunch;
  }
  for (const std::string& call : splitCommas(argv[3])) {
    const int number = seccomp_syscall_resolve_name(call.c_str());
    if (call.empty() || number == __NR_SCMP_ERROR) {
      std::fprintf(stderr, "refuse_calls: no system call named \"%s\"\n", call.c_str());
      return CannotLaunch;
    }
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<uint32_t>(err)), number, 0); rc != 0) {
      std::fprintf(stderr, "refuse_calls: seccomp_rule_add %s: %s\n", call.c_str(), std::strerror(-rc));
      return CannotLaunch;
    }
  }
  // Sets no_new_privs first, as an unprivileged caller must.
  if (int rc = seccomp_load(filter); rc != 0) {
    std::fprintf(stderr, "refuse_calls: seccomp_load: %s\n", std::strerror(-rc));
    return CannotLaunch;
  }
  seccomp_release(filter);

  ::execvp(argv[5], argv + 5);
  std::fprintf(stderr, "refuse_calls: exec %s: %s\n", argv[5], std::strerror(errno));
  return CannotLaunch;
}
