// SPDX-License-Identifier: Apache-2.0
// Test launcher: runs a program in which every signalfd call fails.
//
//   deny_signalfd ERRNO PROGRAM [ARGUMENTS...]
//
// Installs a seccomp filter that answers signalfd4 (and the older signalfd)
// with the error number ERRNO, checks that the filter works, then executes
// PROGRAM, which keeps the filter. Exits with 125 when it cannot do so.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
#error "deny_signalfd: add this architecture's AUDIT_ARCH value"
#endif

int fail(const char* what) {
  std::fprintf(stderr, "deny_signalfd: %s: %s\n", what, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: deny_signalfd ERRNO PROGRAM [ARGUMENTS...]\n");
    return 125;
  }
  const int err = std::atoi(argv[1]);
  if (err <= 0 || static_cast<unsigned>(err) > SECCOMP_RET_DATA) {
    std::fprintf(stderr, "deny_signalfd: bad error number %s\n", argv[1]);
    return 125;
  }

  const unsigned deny = SECCOMP_RET_ERRNO | static_cast<unsigned>(err);
  sock_filter filter[] = {
      // Calls of another architecture's table are left alone.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd4, 2, 0),
#ifdef __NR_signalfd
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_signalfd4, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, deny),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("PR_SET_NO_NEW_PRIVS");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return fail("PR_SET_SECCOMP");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd >= 0 || errno != err) {
    std::fprintf(stderr, "deny_signalfd: the filter did not refuse signalfd\n");
    return 125;
  }

  ::execv(argv[2], argv + 2);
  return fail("exec");
}
