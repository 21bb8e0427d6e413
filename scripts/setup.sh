#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo need. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev
  iproute2 procps python3
  systemd dpkg-dev groff-base  # unit verify, .deb dependencies, manual page check
  clang-14 libclang-rt-14-dev  # fuzz targets (libFuzzer with address and UB checks)
  podman buildah runc python3-yaml  # the container image, its test, the DaemonSet check
)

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
