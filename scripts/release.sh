#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the release artefacts of this checkout into OUT_DIR (default
# ./dist):
#
#   quill-agent-VERSION-linux-x86_64.tar.gz   the portable binaries
#   quill-agent-VERSION-linux-arm64.tar.gz    (scripts/portable.sh), each with
#                                             the manual page, the systemd
#                                             unit, the DaemonSet and the
#                                             licence
#   quill-agent_VERSION-1_amd64.deb           Debian 12's package (the
#                                             distribution's libcurl)
#   quill-agent_VERSION-1_arm64.deb           the arm64 package (portable
#                                             binary)
#   quill-agent-VERSION-images.oci.tar        both images under one manifest
#                                             list (OCI archive; podman load
#                                             or skopeo copy it)
#   SHA256SUMS                                the checksums of all of them
#
#   scripts/release.sh [--no-images] [OUT_DIR]
#
# Refuses a checkout with uncommitted changes (the artefacts must be the
# commit's); QUILL_RELEASE_DIRTY=1 lets it go on, for trying the script.
# Every archive member carries SOURCE_DATE_EPOCH (default: the last commit's
# time) and root:root, so the same commit gives the same tarballs.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

images=1
out=dist
for arg in "$@"; do
  case "$arg" in
    --no-images) images=0 ;;
    -*) echo "usage: $0 [--no-images] [OUT_DIR]" >&2; exit 2 ;;
    *) out=$arg ;;
  esac
done

if [ -n "$(git status --porcelain --untracked-files=no)" ] && [ "${QUILL_RELEASE_DIRTY:-0}" != 1 ]; then
  echo "release.sh: the checkout has uncommitted changes; commit them first (QUILL_RELEASE_DIRTY=1 to go on)" >&2
  exit 1
fi
version=$(sed -n 's/^project(quill_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no version in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/quill-agent-"$version"-* "$out"/quill-agent_"$version"-* "$out/SHA256SUMS"
umask 022

echo "== portable binaries"
scripts/portable.sh all

# tarball ARCH BUILD_DIR: the portable binary and what goes with it.
tarball() {
  local arch=$1 build=$2 strip_program=strip name stage
  [ "$arch" = arm64 ] && strip_program=aarch64-linux-gnu-strip
  name=quill-agent-$version-linux-$arch
  stage=$(mktemp -d)
  mkdir -p "$stage/$name"
  ninja -C "$build" quill-agent quill_manual >/dev/null
  install -m 0755 "$build/quill-agent" "$stage/$name/quill-agent"
  "$strip_program" "$stage/$name/quill-agent"
  install -m 0644 "$build/packaging/quill-agent.8" "$stage/$name/quill-agent.8"
  install -m 0644 "$build/packaging/quill-agent.service" "$stage/$name/quill-agent.service"
  install -m 0644 "$build/packaging/kubernetes/quill-agent.yaml" "$stage/$name/quill-agent-daemonset.yaml"
  install -m 0644 LICENSE "$stage/$name/LICENSE"
  cat >"$stage/$name/README" <<EOF
Quill Agent $version for Linux on $arch: one binary that needs glibc 2.28 or
later and nothing else of the host (libstdc++, libcurl and OpenSSL are linked
in); it verifies the collector against the host's trusted roots, the first
of these that exists: /etc/ssl/certs/ca-certificates.crt,
/etc/pki/tls/certs/ca-bundle.crt,
/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem,
/etc/ssl/cert.pem.

  quill-agent                 install as /usr/bin/quill-agent (the unit's path)
  quill-agent.service         the systemd unit: /lib/systemd/system/, then
                              write the collector URL to
                              /etc/quill-agent/collector-url (root, 0600)
                              and create the quill-agent user
  quill-agent.8               the manual page: man -l quill-agent.8
  quill-agent-daemonset.yaml  the Kubernetes DaemonSet (uses the image)
  LICENSE                     Apache-2.0
EOF
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
      --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
      -C "$stage" -cf - "$name" | gzip -9 -n >"$out/$name.tar.gz"
  rm -rf "$stage"
  echo "$out/$name.tar.gz"
}

echo "== tarballs"
tarball x86_64 build-portable-x86_64
tarball arm64 build-portable-arm64

echo "== packages"
# Debian 12's package: the distribution build, hardened, against its libcurl.
if [ ! -f build-release/CMakeCache.txt ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DQUILL_BENCH=OFF -DQUILL_DEMO_COLLECTOR=OFF >/dev/null
fi
ninja -C build-release >/dev/null
for build in build-release build-portable-arm64; do
  pkgs=$(mktemp -d)
  scripts/package.sh "$build" "$pkgs" >/dev/null
  cp "$pkgs"/*.deb "$out/"
  rm -rf "$pkgs"
done
ls "$out"/*.deb

if [ "$images" -eq 1 ]; then
  if command -v buildah >/dev/null && command -v podman >/dev/null; then
    echo "== images"
    driver="${STORAGE_DRIVER:-vfs}"
    scripts/image.sh build-image
    scripts/image.sh --arch arm64 build-portable-arm64
    list=localhost/quill-agent-release:$version
    buildah --storage-driver "$driver" manifest rm "$list" >/dev/null 2>&1 || true
    buildah --storage-driver "$driver" manifest create "$list" >/dev/null
    for archive in "build-image/quill-agent-$version.oci.tar" "build-portable-arm64/quill-agent-$version-arm64.oci.tar"; do
      buildah --storage-driver "$driver" manifest add "$list" "oci-archive:$archive" >/dev/null
    done
    buildah --storage-driver "$driver" manifest push --quiet --all "$list" \
      "oci-archive:$out/quill-agent-$version-images.oci.tar:quill-agent:$version" >/dev/null
    buildah --storage-driver "$driver" manifest rm "$list" >/dev/null
    echo "$out/quill-agent-$version-images.oci.tar"
  else
    echo "== images left out: buildah and podman are not installed"
  fi
fi

(cd "$out" && sha256sum -- quill-agent-"$version"-* quill-agent_"$version"-* >SHA256SUMS)
echo "== $out/SHA256SUMS"
cat "$out/SHA256SUMS"
