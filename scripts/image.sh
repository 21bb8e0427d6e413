#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent's container image from scratch, without any registry:
# the agent of a release build, exactly the shared libraries it loads, the
# CA bundle, an /etc/passwd and /etc/group with the agent's user, the
# copyright files of the Debian packages the libraries come from, and OCI
# labels whose version and source follow the project() line in CMake.
#
#   scripts/image.sh [BUILD_DIR]     default ./build-image, a Release build
#   scripts/image.sh --arch arm64 [BUILD_DIR]
#                                    the arm64 image, from the portable arm64
#                                    build (default ./build-portable-arm64,
#                                    made by scripts/portable.sh arm64)
#
# Writes BUILD_DIR/quill-agent-<version>.oci.tar (an OCI archive), loads it
# into local podman storage as quill-agent:<version> (quill-agent:<version>-arm64
# for arm64) and prints its size. Storage uses the vfs driver unless
# STORAGE_DRIVER says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=""
if [ "${1:-}" = "--arch" ]; then
  arch=${2:?usage: $0 [--arch arm64] [BUILD_DIR]}
  shift 2
  [ "$arch" = arm64 ] || [ "$arch" = amd64 ] || { echo "image.sh: --arch is arm64 or amd64" >&2; exit 2; }
  [ "$arch" = "$(dpkg --print-architecture)" ] && arch=""
fi
if [ -n "$arch" ]; then
  build_dir="${1:-build-portable-$([ "$arch" = arm64 ] && echo arm64 || echo x86_64)}"
  [ -f "$build_dir/CMakeCache.txt" ] || { echo "image.sh: $build_dir is not configured: run scripts/portable.sh" >&2; exit 1; }
else
  build_dir="${1:-build-image}"
fi
driver="${STORAGE_DRIVER:-vfs}"
export BUILDAH_ISOLATION="${BUILDAH_ISOLATION:-chroot}"

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DQUILL_BENCH=OFF -DQUILL_DEMO_COLLECTOR=OFF >/dev/null
fi
cmake --build "$build_dir" --target quill-agent >/dev/null

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" | head -n 1; }
version="$(cache_value CMAKE_PROJECT_VERSION)"
homepage="$(cache_value CMAKE_PROJECT_HOMEPAGE_URL)"
[ -n "$version" ] || { echo "image.sh: no project version in $build_dir/CMakeCache.txt" >&2; exit 1; }

# The agent's user and group; the image runs as this user, with the two
# capabilities the owner scan needs added by the runtime.
uid=10001
gid=10001

stage="$(mktemp -d)"
container=""
cleanup() {
  [ -n "$container" ] && buildah --storage-driver "$driver" rm "$container" >/dev/null 2>&1 || true
  rm -rf "$stage"
}
trap cleanup EXIT

root="$stage/root"
mkdir -p "$root/usr/bin" "$root/etc/ssl/certs" "$root/usr/share/doc" "$root/tmp"
strip_program=strip
[ "$arch" = arm64 ] && strip_program=aarch64-linux-gnu-strip
install -m 0755 "$build_dir/quill-agent" "$root/usr/bin/quill-agent"
"$strip_program" "$root/usr/bin/quill-agent"

# Every library the loader maps for the agent (ldd gives the closure), at the
# path the loader finds it, as a real file rather than the symbolic link.
# For another architecture, the closure of the binary's NEEDED entries in the
# root it was linked against, and the copyright of that root's C library.
packages=()
if [ -n "$arch" ]; then
  sysroot="$(cache_value QUILL_SYSROOT)"
  [ -d "$sysroot" ] || { echo "image.sh: no QUILL_SYSROOT in $build_dir" >&2; exit 1; }
  triplet=$([ "$arch" = arm64 ] && echo aarch64-linux-gnu || echo x86_64-linux-gnu)
  interpreter="$(readelf -lW "$build_dir/quill-agent" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')"
  todo=("$(basename "$interpreter")" $(readelf -d "$build_dir/quill-agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'))
  done_libs=" "
  while [ ${#todo[@]} -gt 0 ]; do
    lib=${todo[0]}
    todo=("${todo[@]:1}")
    case "$done_libs" in *" $lib "*) continue ;; esac
    done_libs+="$lib "
    found=""
    for dir in "lib/$triplet" "usr/lib/$triplet" lib usr/lib; do
      [ -e "$sysroot/$dir/$lib" ] && { found="$dir/$lib"; break; }
    done
    [ -n "$found" ] || { echo "image.sh: $lib not in $sysroot" >&2; exit 1; }
    target="/lib/$triplet/$lib"
    [ "$lib" = "$(basename "$interpreter")" ] && target="$interpreter"
    mkdir -p "$root$(dirname "$target")"
    cp "$(readlink -f "$sysroot/$found")" "$root$target"
    todo+=($(readelf -d "$root$target" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'))
  done
  mkdir -p "$root/usr/share/doc/libc6"
  cp "$sysroot/usr/share/doc/libc6/copyright" "$root/usr/share/doc/libc6/copyright"
else
while read -r path; do
  real="$(readlink -f "$path")"
  mkdir -p "$root$(dirname "$path")"
  cp "$real" "$root$path"
  owner="$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || true)"
  [ -n "$owner" ] && packages+=("${owner%%:*}")
done < <(ldd "$build_dir/quill-agent" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
fi

packages+=(ca-certificates)
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if [ -f "/usr/share/doc/$p/copyright" ]; then
    mkdir -p "$root/usr/share/doc/$p"
    cp "/usr/share/doc/$p/copyright" "$root/usr/share/doc/$p/copyright"
  fi
done

cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nquill-agent:x:%d:%d:Quill Agent:/nonexistent:/usr/sbin/nologin\n' \
  "$uid" "$gid" >"$root/etc/passwd"
printf 'root:x:0:\nquill-agent:x:%d:\n' "$gid" >"$root/etc/group"
chmod 1777 "$root/tmp"

tag="$version"
from_args=()
if [ -n "$arch" ]; then
  tag="$version-$arch"
  from_args=(--arch "$arch")
fi
container="$(buildah --storage-driver "$driver" from "${from_args[@]}" scratch)"
buildah --storage-driver "$driver" copy "$container" "$root/" / >/dev/null
buildah --storage-driver "$driver" config \
  --user "$uid:$gid" \
  --entrypoint '["/usr/bin/quill-agent"]' \
  --cmd '' \
  --label org.opencontainers.image.title=quill-agent \
  --label "org.opencontainers.image.description=Host-monitoring agent reporting to an HTTPS collector" \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.source=$homepage" \
  --label "org.opencontainers.image.url=$homepage" \
  --label org.opencontainers.image.licenses=Apache-2.0 \
  ${arch:+--arch "$arch"} \
  "$container"

archive="$build_dir/quill-agent-$tag.oci.tar"
rm -f "$archive"
# The archive's reference name becomes the loaded image's tag.
buildah --storage-driver "$driver" commit --quiet --rm --format oci "$container" \
  "oci-archive:$archive:quill-agent:$tag" >/dev/null
container=""
# A rebuild replaces the image of this version rather than leaving it behind
# untagged.
podman --storage-driver "$driver" image rm --force "localhost/quill-agent:$tag" >/dev/null 2>&1 || true
podman --storage-driver "$driver" load --quiet --input "$archive" >/dev/null
size="$(podman --storage-driver "$driver" image inspect --format '{{.Size}}' "localhost/quill-agent:$tag")"
echo "quill-agent:$tag: $size bytes uncompressed ($((size / 1024 / 1024)) MiB), archive $(stat -c %s "$archive") bytes, $(gzip -c "$archive" | wc -c) bytes gzipped"
