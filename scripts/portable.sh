#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the portable agent binary for x86_64 and/or arm64: one binary per
# architecture that runs on the userlands fleets have (Debian 11 and 12,
# Ubuntu 20.04 to 24.04, RHEL 8 and 9) whatever libstdc++, libcurl or OpenSSL
# they ship.
#
#   scripts/portable.sh [x86_64|arm64|all] [--tests]    default: all
#
# How it is made portable, and why this way:
# - glibc: compiled and linked against a Debian 11 (bullseye) root made with
#   debootstrap (glibc 2.31, as old as Debian's archive reaches), so the
#   build machine's newer glibc headers are never seen; the few entry points
#   above 2.28 that the linked-in libstdc++ and libgcc want are defined in
#   agent/glibc_compat.cpp, so the binary's floor is glibc 2.28 (RHEL 8).
# - libstdc++ and libgcc: the build machine's g++ 12, linked in statically
#   (-static-libstdc++ -static-libgcc): the host's libstdc++ does not matter.
# - libcurl: Debian 12's curl source (apt-get source) built as a static
#   library with https and http only, against the root's static OpenSSL and
#   zlib, all linked in: the binary's only shared libraries are glibc's.
# - Trusted roots: the host's bundle, looked for at the usual Debian and
#   RHEL paths when the agent starts (agent/trusted_roots.h); nothing of the
#   build machine's is compiled in.
# arm64 is cross-compiled with Debian's g++-aarch64-linux-gnu against an arm64
# bullseye root (cmake/toolchains/aarch64-linux-gnu.cmake); --tests also
# builds the unit tests of that build, which ctest runs under
# qemu-aarch64-static.
#
# Output: build-portable-ARCH/quill-agent. The roots and the curl source are
# kept under $QUILL_ROOTS (default /var/tmp/quill-agent-roots), so a rebuild
# needs no download. QUILL_DEBIAN_MIRROR overrides the mirror, which by
# default is the one this machine's apt sources name.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

arches=(x86_64 arm64)
tests=0
for arg in "$@"; do
  case "$arg" in
    x86_64|arm64) arches=("$arg") ;;
    all) arches=(x86_64 arm64) ;;
    --tests) tests=1 ;;
    *) echo "usage: $0 [x86_64|arm64|all] [--tests]" >&2; exit 2 ;;
  esac
done

roots=${QUILL_ROOTS:-/var/tmp/quill-agent-roots}
mkdir -p "$roots"
. "$repo/scripts/debian_roots.sh"

# The static libraries the agent links in come from the root: OpenSSL and
# zlib (under libcurl); libseccomp and libbpf for the agent's own filter and
# the BPF owner iterator, which link their .a from here too.
sysroot_packages=(libc6-dev linux-libc-dev libssl-dev zlib1g-dev libseccomp-dev libbpf-dev)
test_packages=(libgtest-dev libgmock-dev nlohmann-json3-dev)

# The curl source of Debian 12 with Debian's patches, fetched once with
# apt-get source from the mirror (a private apt state: the machine's apt
# configuration is not touched).
curl_source() {
  local src=$roots/src dir
  dir=$(ls -d "$src"/curl-*/ 2>/dev/null | head -n 1 || true)
  if [ -z "$dir" ]; then
    (
      flock 9
      dir=$(ls -d "$src"/curl-*/ 2>/dev/null | head -n 1 || true)
      [ -n "$dir" ] && exit 0
      local state=$src/apt
      mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
      echo "deb-src $(debian_mirror) bookworm main" >"$state/sources.list"
      local apt=(apt-get -qq -o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent
                 -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
      "${apt[@]}" update
      (cd "$src" && "${apt[@]}" source --download-only curl >/dev/null 2>&1)
      local dsc
      dsc=$(ls "$src"/curl_*.dsc | head -n 1)
      (cd "$src" && dpkg-source --no-check -x "$(basename "$dsc")" >/dev/null)
      rm -rf "$state"
    ) 9>"$roots/.curl-source.lock"
    dir=$(ls -d "$src"/curl-*/ | head -n 1)
  fi
  echo "${dir%/}"
}

# build_curl ARCH SYSROOT PREFIX: the static libcurl of the portable build.
build_curl() {
  local arch=$1 sysroot=$2 prefix=$3 source triplet debarch cc cflags ldflags
  source=$(curl_source)
  case "$arch" in
    x86_64)
      triplet=x86_64-linux-gnu; debarch=amd64; cc="gcc --sysroot=$sysroot"; cflags=""
      ldflags="-B$sysroot/usr/lib/$triplet/ -L$sysroot/usr/lib/$triplet -L$sysroot/lib/$triplet" ;;
    arm64)
      triplet=aarch64-linux-gnu; debarch=arm64; cc="$triplet-gcc --sysroot=$sysroot"
      local gcc_dir
      gcc_dir=$(dirname "$($triplet-gcc -print-libgcc-file-name)")
      cflags="-nostdinc -isystem $gcc_dir/include -isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include"
      ldflags="-B$sysroot/usr/lib/$triplet/ -L$sysroot/usr/lib/$triplet -L$sysroot/lib/$triplet" ;;
  esac
  # Always a cross build for configure, also on x86_64 itself: a native one
  # runs its test programs with the root's libraries on the library path,
  # and then the build machine's own tools fail to start.
  local host=${triplet/-linux/-quill-linux}
  local stamp="$source $sysroot $(git -C "$repo" log -1 --format=%H -- scripts/portable.sh 2>/dev/null || true)"
  if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/.stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  echo "== libcurl for $arch ($(basename "$source"))"
  local work
  work=$(mktemp -d)
  # Debian's hardening flags for the target architecture, as for the agent.
  local hardening
  hardening="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$debarch dpkg-buildflags --get CFLAGS | sed 's/-ffile-prefix-map=[^ ]*//')"
  hardening+=" $(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$debarch dpkg-buildflags --get CPPFLAGS)"
  (
    cd "$work"
    PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig" \
    PKG_CONFIG_SYSROOT_DIR="$sysroot" PKG_CONFIG=pkg-config \
    CC="$cc" CFLAGS="$cflags $hardening -fPIC" LDFLAGS="$ldflags" \
      "$source/configure" --build="$(uname -m)-pc-linux-gnu" --host="$host" --prefix="$prefix" \
        --disable-shared --enable-static --with-pic \
        --with-openssl --with-zlib \
        --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
        --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
        --disable-gopher --disable-mqtt --disable-smb --disable-manual --disable-ntlm-wb \
        --enable-threaded-resolver \
        --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
        --without-nghttp3 --without-ngtcp2 --without-librtmp --without-libssh2 --without-libssh \
        --without-libgsasl --without-gssapi \
        --without-ca-bundle --without-ca-path --without-ca-fallback >configure.log 2>&1 ||
      { tail -n 40 configure.log >&2; exit 1; }
    make -s -j"${QUILL_JOBS:-6}" -C lib >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    rm -rf "$prefix"
    make -s -C lib install >/dev/null
    make -s -C include install >/dev/null
  )
  rm -rf "$work"
  echo "$stamp" >"$prefix/.stamp"
}

for arch in "${arches[@]}"; do
  case "$arch" in
    x86_64) debarch=amd64; toolchain=cmake/toolchains/x86_64-linux-gnu.cmake ;;
    arm64) debarch=arm64; toolchain=cmake/toolchains/aarch64-linux-gnu.cmake ;;
  esac
  packages=("${sysroot_packages[@]}")
  [ "$tests" -eq 1 ] && packages+=("${test_packages[@]}")
  sysroot=$(debian_root bullseye "$debarch" sysroot "${packages[@]}")
  build_dir=${QUILL_PORTABLE_BUILD_PREFIX:-build-portable}-$arch
  mkdir -p "$build_dir"
  build_dir=$(cd "$build_dir" && pwd)
  build_curl "$arch" "$sysroot" "$build_dir/curl"

  # Tests once asked for stay on in that build directory, so that a build
  # without --tests (the release's) does not undo what the test run built.
  testing=OFF
  if [ "$tests" -eq 1 ] || grep -q '^BUILD_TESTING:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
    testing=ON
  fi
  echo "== quill-agent for $arch (glibc of Debian 11, tests $testing)"
  triplet=$([ "$arch" = arm64 ] && echo aarch64-linux-gnu || echo x86_64-linux-gnu)
  PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/$toolchain" -DQUILL_SYSROOT="$sysroot" \
    -DQUILL_PORTABLE=ON -DQUILL_CURL_PREFIX="$build_dir/curl" \
    -DBUILD_TESTING=$testing -DQUILL_BENCH=OFF -DQUILL_DEMO_COLLECTOR=OFF >"$build_dir/configure.log" ||
    { cat "$build_dir/configure.log" >&2; exit 1; }
  # With --tests, the agent and the test programs labelled unit that need no
  # loopback collector (what runs under the emulator); the other suites need
  # the build machine's kernel facilities and a collector built for arm64.
  targets=(quill-agent)
  if [ "$testing" = ON ]; then
    mapfile -t unit < <(python3 - "$repo/tests/CMakeLists.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for name, body in re.findall(r"quill_test\((\w+)([^)]*)\)", text, re.S):
    # Debian 11 has no cpp-httplib: the suites with the collector are left out.
    if re.search(r"LABELS[^A-Z]*\bunit\b", body) and not re.search(r"quill_test_collector|quill_agent_harness", body):
        print(name)
PY
    )
    targets+=("${unit[@]}")
  fi
  ninja -C "$build_dir" -j"${QUILL_JOBS:-6}" "${targets[@]}" >"$build_dir/ninja.log" ||
    { grep -B2 -A12 -m3 -E 'error|FAILED' "$build_dir/ninja.log" >&2 || tail -n 60 "$build_dir/ninja.log" >&2; exit 1; }
  echo "$build_dir/quill-agent"
done
