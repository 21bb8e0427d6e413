// SPDX-License-Identifier: Apache-2.0
// Test launcher: runs a program in which the kernel refuses chosen calls.
//
//   refuse_calls --errno ENOSYS|EPERM CALL[,CALL...] -- PROGRAM [ARGUMENTS...]
//
// Installs a seccomp filter (libseccomp) that answers every named call with
// that error number, as a container runtime's profile would, then executes
// PROGRAM, which keeps the filter. Exits with 125 when it cannot do so.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr, "usage: refuse_calls --errno ENOSYS|EPERM CALL[,CALL...] -- PROGRAM [ARGUMENTS...]\n");
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string_view(argv[1]) != "--errno" || std::string_view(argv[4]) != "--") return usage();
  int err = 0;
  if (std::string_view(argv[2]) == "ENOSYS") {
    err = ENOSYS;
  } else if (std::string_view(argv[2]) == "EPERM") {
    err = EPERM;
  } else {
    return usage();
  }

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    std::fprintf(stderr, "refuse_calls: seccomp_init failed\n");
    return 125;
  }
  const std::string calls = argv[3];
  for (size_t start = 0; start <= calls.size();) {
    size_t end = calls.find(',', start);
    if (end == std::string::npos) end = calls.size();
    const std::string name = calls.substr(start, end - start);
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (name.empty() || nr == __NR_SCMP_ERROR) {
      std::fprintf(stderr, "refuse_calls: unknown call \"%s\"\n", name.c_str());
      return 125;
    }
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), nr, 0); rc != 0) {
      std::fprintf(stderr, "refuse_calls: %s: %s\n", name.c_str(), std::strerror(-rc));
      return 125;
    }
    start = end + 1;
  }
  if (int rc = seccomp_load(ctx); rc != 0) {
    std::fprintf(stderr, "refuse_calls: seccomp_load: %s\n", std::strerror(-rc));
    return 125;
  }
  seccomp_release(ctx);
  ::execvp(argv[5], argv + 5);
  std::fprintf(stderr, "refuse_calls: %s: %s\n", argv[5], std::strerror(errno));
  return 125;
}
