// SPDX-License-Identifier: Apache-2.0
#include "agent/trusted_roots.h"

#include <sys/stat.h>

#include <array>

namespace agent {

std::span<const std::string_view> trustedRootPaths() {
  static constexpr std::array<std::string_view, 5> Paths = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL's extracted trust store
      "/etc/ssl/ca-bundle.pem",                             // SUSE
      "/etc/ssl/cert.pem",                                  // Alpine, and a common alias
  };
  return Paths;
}

std::string firstRegularFile(std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return {};
}

std::string hostTrustedRoots() {
#ifdef QUILL_PORTABLE
  return firstRegularFile(trustedRootPaths());
#else
  return {};
#endif
}

}  // namespace agent
