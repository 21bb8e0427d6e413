#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cpack builds the .deb and Debian's package checker accepts it: lintian
# reports no error and no warning. The package's own overrides (each with its
# reason beside it, packaging/debian/lintian-overrides) are the only ones.
# Usage: packaging_lintian_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
. "$(dirname "$0")/packaging_common.sh"
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deb=$(build_deb "$build" "$tmp/out")

# Informational tags are printed for the record; errors and warnings fail.
status=0
lintian --info --display-info --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$tmp/lintian.log" || true
if [ "$status" -ne 0 ] || grep -Eq '^[EW]: ' "$tmp/lintian.log"; then
  fail "lintian found errors or warnings (status $status)"
fi
echo "PASS: $(basename "$deb") is lintian-clean"
