// SPDX-License-Identifier: Apache-2.0
#include "agent/syscall_filter.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/privileges.h"

namespace agent {

namespace {

struct ReleaseFilter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using FilterContext = std::unique_ptr<void, ReleaseFilter>;

// libseccomp answers with a negated errno.
base::Error filterError(int rc, const std::string& what) { return base::systemError(-rc, what); }

using Only = AllowedCall::Only;

// Whether the calling thread is the process's only one, by its own status.
bool onlyThread() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10) == 1;
  }
  return false;
}

// The kernel's command number that creates a BPF iterator's descriptor.
constexpr long BpfIterCreate = 33;

// Whether this build runs under a sanitizer, whose runtime makes calls of its
// own: AddressSanitizer's leak check stops the threads at exit through ptrace
// from a helper task (clone without CLONE_THREAD, prctl PR_SET_PTRACER and
// the dumpable flag, wait4).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

std::vector<AllowedCall> buildAllowedCalls() {
  std::vector<AllowedCall> calls = {
      // Memory.
      {"brk"}, {"mmap"}, {"munmap"}, {"mremap"}, {"mprotect"}, {"madvise"},
      // Threads: the workers and libcurl's resolver. clone3 is answered with
      // ENOSYS apart from this list, so that glibc uses clone.
      {"set_robust_list"}, {"rseq"}, {"futex"}, {"exit"}, {"exit_group"}, {"gettid"}, {"getpid"},
      {"sched_yield"}, {"sched_getaffinity"},
      // Signals: the stop descriptor is made before; abort() signals the
      // agent itself; the null signal tests whether an owner exists.
      {"rt_sigaction"}, {"rt_sigprocmask"}, {"rt_sigreturn"}, {"sigaltstack"}, {"restart_syscall"},
      {"tgkill", Only::FirstArgument, ThisProcess}, {"kill", Only::SecondArgument, 0},
      // Time and waiting: the ticker, the deadlines, libcurl's waits.
      {"clock_gettime"}, {"clock_getres"}, {"gettimeofday"}, {"time"}, {"nanosleep"}, {"clock_nanosleep"},
      {"timerfd_settime"}, {"timerfd_gettime"}, {"poll"}, {"ppoll"}, {"select"}, {"pselect6"},
      {"epoll_create1"}, {"epoll_ctl"}, {"epoll_wait"}, {"epoll_pwait"},
      // Files: the kernel trees, the trusted roots, the resolver's files.
      {"openat"}, {"openat2"}, {"close"}, {"read"}, {"pread64"}, {"readv"}, {"write"}, {"writev"}, {"lseek"},
      {"fstat"}, {"newfstatat"}, {"statx"}, {"fstatfs"}, {"statfs"}, {"getdents64"}, {"readlinkat"},
      {"readlink"}, {"access"}, {"faccessat"}, {"faccessat2"}, {"fcntl"}, {"ioctl"}, {"dup"}, {"dup3"},
      {"pipe2"}, {"eventfd2"}, {"getcwd"},
      // A mount's id where statx has none (kernels before 5.8). Its sibling
      // open_by_handle_at, which opens any file by handle with
      // CAP_DAC_READ_SEARCH, stays refused.
      {"name_to_handle_at"},
      // Sockets: delivery, the outward address, the socket diagnostics and
      // the resolver over netlink, the service manager's socket.
      {"socket", Only::FirstArgument, AF_INET}, {"socket", Only::FirstArgument, AF_INET6},
      {"socket", Only::FirstArgument, AF_NETLINK}, {"socket", Only::FirstArgument, AF_UNIX},
      {"connect"}, {"bind"}, {"getsockname"}, {"getpeername"}, {"setsockopt"}, {"getsockopt"}, {"sendto"},
      {"recvfrom"}, {"sendmsg"}, {"recvmsg"}, {"sendmmsg"}, {"recvmmsg"}, {"shutdown"}, {"socketpair"},
      // Identity and limits.
      {"uname"}, {"sysinfo"}, {"getuid"}, {"geteuid"}, {"getgid"}, {"getegid"}, {"getrandom"}, {"prlimit64"},
      // The BPF owner iterator makes a fresh iterator each cycle; its
      // program was loaded and attached before this filter.
      {"bpf", Only::FirstArgument, BpfIterCreate},
  };
  if constexpr (Sanitized) {
    std::vector<long> requests{PTRACE_ATTACH, PTRACE_DETACH, PTRACE_GETREGSET};
#if defined(__x86_64__) || defined(__i386__)
    // Requests that only x86 has; arm64 reads registers with GETREGSET alone.
    requests.insert(requests.end(), {PTRACE_GETREGS, PTRACE_GETFPREGS});
#endif
    for (long request : requests) {
      calls.push_back({"ptrace", Only::FirstArgument, request});
    }
    // The runtimes' own calls are the older ones where an architecture has
    // both (open, getdents, stat, ...).
    for (const char* name : {"clone", "prctl", "wait4", "getppid", "open", "getdents", "stat", "lstat", "dup2", "pipe",
                             "mincore", "sched_getparam", "getrusage"}) {
      calls.push_back({name});
    }
  } else {
    calls.push_back({"clone", Only::FirstArgumentBits, CLONE_THREAD});
  }
  return calls;
}

}  // namespace

const std::vector<AllowedCall>& allowedCalls() {
  static const std::vector<AllowedCall> calls = buildAllowedCalls();
  return calls;
}

bool syscallFilterWanted(std::string_view setting) { return setting != "off"; }

base::Status confineSystemCalls() {
  if (base::Status nnp = noNewPrivileges(); !nnp.ok()) return nnp;
  FilterContext ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!ctx) return base::Error{ENOMEM, "seccomp_init"};
  // Every thread at once, should one run already. That takes the seccomp
  // call, which some profiles refuse while they let prctl through
  // (libseccomp then loads with prctl); a process of one thread needs no
  // synchronising.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0 && !(rc == -EOPNOTSUPP && onlyThread())) {
    return filterError(rc, "seccomp_attr_set TSYNC");
  }
  const long self = ::getpid();
  for (const AllowedCall& call : allowedCalls()) {
    const int nr = seccomp_syscall_resolve_name(std::string(call.Name).c_str());
    if (nr < 0) continue;  // not a call of this architecture
    const long value = call.Value == ThisProcess ? self : call.Value;
    int rc = 0;
    switch (call.Limit) {
      case Only::Any:
        rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0);
        break;
      case Only::FirstArgument:
        rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(value)));
        break;
      case Only::SecondArgument:
        rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 1, SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(value)));
        break;
      case Only::FirstArgumentBits:
        rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(value),
                                      static_cast<scmp_datum_t>(value)));
        break;
    }
    if (rc != 0) return filterError(rc, "seccomp_rule_add " + std::string(call.Name));
  }
  const int clone3 = seccomp_syscall_resolve_name("clone3");
  if (clone3 >= 0) {
    if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), clone3, 0); rc != 0) {
      return filterError(rc, "seccomp_rule_add clone3");
    }
  }
  if (int rc = seccomp_load(ctx.get()); rc != 0) return filterError(rc, "seccomp_load");
  return {};
}

base::Status answerClone3WithEnosys() {
  if (base::Status nnp = noNewPrivileges(); !nnp.ok()) return nnp;
  FilterContext ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return base::Error{ENOMEM, "seccomp_init"};
  const int clone3 = seccomp_syscall_resolve_name("clone3");
  // A libseccomp that does not know the call cannot have it refused by a
  // runtime built on it either; nothing to do.
  if (clone3 == __NR_SCMP_ERROR) return {};
  if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), clone3, 0); rc != 0) {
    return filterError(rc, "seccomp_rule_add clone3");
  }
  if (int rc = seccomp_load(ctx.get()); rc != 0) return filterError(rc, "seccomp_load");
  return {};
}

}  // namespace agent
