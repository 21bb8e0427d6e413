// SPDX-License-Identifier: Apache-2.0
// The host's bundle of trusted root certificates for the portable build,
// whose libcurl and OpenSSL are linked in and so know no path of the host's
// own: the first regular file among the bundle paths of the usual layouts
// (Debian and Ubuntu, RHEL and Fedora, SUSE, Alpine).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agent {

// Where the distributions keep their PEM bundle, in the order looked at.
std::span<const std::string_view> trustedRootPaths();

// The first of `paths` that is a regular file (after following links), or ""
// when there is none.
std::string firstRegularFile(std::span<const std::string_view> paths);

// The bundle the agent's deliveries verify against: in the portable build the
// first of trustedRootPaths() on this host ("" when there is none, and every
// https delivery then fails its certificate check); in the distribution's
// build "", which leaves libcurl's own configured bundle.
std::string hostTrustedRoots();

}  // namespace agent
