// SPDX-License-Identifier: Apache-2.0
#include "agent/syscall_filter.h"

#include <seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <memory>
#include <string>

namespace agent {

namespace {

struct ReleaseFilter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using FilterContext = std::unique_ptr<void, ReleaseFilter>;

// libseccomp answers with a negated errno.
readings::Error filterError(int rc, const std::string& what) { return readings::systemError(-rc, what); }

readings::Status noNewPrivileges() {
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) return {};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return readings::systemError(errno, "prctl PR_SET_NO_NEW_PRIVS");
  return {};
}

}  // namespace

readings::Status answerClone3WithEnosys() {
  if (readings::Status nnp = noNewPrivileges(); !nnp.ok()) return nnp;
  FilterContext ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return readings::Error{ENOMEM, "seccomp_init"};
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
