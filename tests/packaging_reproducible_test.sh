#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two builds of the .deb by scripts/package.sh from one build tree, the files
# staged anew at another time and by a caller with another umask, are byte
# for byte the same: every member carries SOURCE_DATE_EPOCH (by default the
# last commit's time) and root:root, the data archive in sorted order.
# Usage: packaging_reproducible_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
. "$(dirname "$0")/packaging_common.sh"
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }

scripts=$(cd "$(dirname "$0")/../scripts" && pwd)
# Without either there is no fixed time to stamp the package with.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$scripts" log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || { echo "SKIP: no SOURCE_DATE_EPOCH and no git history"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
first=$(build_deb "$build" "$tmp/first" 022)
sleep 1.1  # the staged files get later times
second=$(build_deb "$build" "$tmp/second" 077)
cmp "$first" "$second" || fail "two builds differ"

# The time stamps are the epoch the build was given, owners root, order sorted.
want=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
cd "$tmp"
ar x "$first"  # debian-binary, control.tar.*, data.tar.*
for archive in control data; do
  members=("$archive".tar*)
  [ -f "${members[0]}" ] || fail "no $archive archive in the package"
  mv "${members[0]}" "$archive.tar"  # tar reads any compression
  TZ=UTC tar -tvf "$archive.tar" --full-time >"$archive.list"
  awk '{print $2}' "$archive.list" | sort -u | grep -vx 'root/root' \
    && fail "$archive archive has owners other than root/root"
  awk '{print $4, $5}' "$archive.list" | sort -u | grep -vxF "$want" \
    && fail "$archive archive has times other than $want"
  awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' "$archive.list" | grep . \
    && fail "$archive archive has directories that are not 0755"
done
awk '{print $6}' data.list >data.order
LC_ALL=C sort -c data.order || fail "data archive is not in sorted order"
echo "PASS: $(basename "$first") built twice, identical ($(sha256sum <"$first" | cut -c1-16))"
