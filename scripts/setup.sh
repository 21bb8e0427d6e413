#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the project needs. Idempotent: does nothing
# when all are present.
#
#   scripts/setup.sh          everything: the build, the demo, the tests, the
#                             benchmarks, the fuzz targets and the packaging
#                             checks (scripts/test.sh, scripts/bench.sh)
#   scripts/setup.sh --demo   only the build of the agent and the demo
#                             collector (scripts/demo.sh)
set -euo pipefail

demo_packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev ca-certificates
  libseccomp-dev  # the agent's own system call filter
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev
)

packages=(
  "${demo_packages[@]}" openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps python3
  systemd dpkg-dev groff-base  # unit verify, .deb dependencies, manual page check
  lintian devscripts  # the .deb checked as Debian checks packages; hardening-check
  clang-14 libclang-rt-14-dev  # fuzz targets (libFuzzer with address and UB checks)
  libbpf-dev bpftool llvm-14  # the BPF socket owner iterator (clang-14 compiles it)
  man-db  # the docs test renders the manual page the way the documents say
  podman buildah runc python3-yaml  # the container image, its test, the DaemonSet check
  btrfs-progs xfsprogs  # the disk tests' real btrfs and xfs file systems
  # The portable binaries: Debian 11 roots, the arm64 cross toolchain and its
  # emulator, dpkg-source for the curl source, binutils' objdump and readelf.
  debootstrap g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user-static dpkg-dev binutils util-linux
)

case "${1:-}" in
  "") ;;
  --demo) packages=("${demo_packages[@]}") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  # Another apt run (a second checkout being set up) holds the lock for a
  # while; wait for it rather than fail.
  apt=($SUDO apt-get -o DPkg::Lock::Timeout=600 -qq)
  for attempt in 1 2 3; do
    "${apt[@]}" update && break
    [ "$attempt" -lt 3 ] && sleep 20
  done
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
