#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the unit tests of the arm64 build (scripts/portable.sh arm64 --tests)
# on this machine under qemu-aarch64-static, which ctest puts in front of each
# test program (the toolchain file's emulator; binfmt is not needed). The
# tests that cannot pass under user-mode emulation are left out, each named
# with its reason (tests/qemu_user_exclusions.txt).
# Usage: portable_arm64_unit.sh BUILD_DIR   (exit 77: skipped without the
#        build or the emulator)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
command -v qemu-aarch64-static >/dev/null || { echo "SKIP: qemu-aarch64-static is not installed"; exit 77; }
[ -f "$build/CTestTestfile.cmake" ] || { echo "SKIP: $build is not built (scripts/portable.sh arm64 --tests)"; exit 77; }

patterns=()
while read -r pattern reason; do
  case "$pattern" in ""|\#*) continue ;; esac
  patterns+=("$pattern")
  echo "left out under qemu-user: $pattern ($reason)"
done <"$here/qemu_user_exclusions.txt"
exclude=$(IFS='|'; echo "${patterns[*]}")
ctest --test-dir "$build" -L unit -E "$exclude" --output-on-failure -j"${QUILL_JOBS:-4}" --timeout 300 \
  --no-tests=error
