#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs every test: the normal build, then the whole suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer (build-asan)
# and under ThreadSanitizer (build-tsan).
#
#   scripts/test.sh           everything; what CI runs
#   scripts/test.sh --quick   only the normal build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

scripts/setup.sh
# Everything on, also in a build directory that scripts/demo.sh configured
# for the agent and its collector alone.
scripts/build.sh -DBUILD_TESTING=ON -DQUILL_BENCH=ON -DQUILL_DEMO_COLLECTOR=ON
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j2 --timeout 300
scripts/fuzz.sh --smoke 3  # each fuzz target a few seconds, then every kept crash input

[ "$quick" -eq 0 ] || exit 0

# The whole suite once more in an instrumented build; any finding fails it.
# Benchmarks are left out, and so are the packaging checks, which install
# and inspect the package rather than run the agent's code, and the
# container test, which builds and runs the image with podman.
sanitized() {
  local dir=$1 sanitizers=$2
  echo "== tests under $sanitizers ($dir)"
  BUILD_DIR="$dir" scripts/build.sh -DQUILL_SANITIZE="$sanitizers" -DQUILL_BENCH=OFF
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -LE 'packaging|container'
}

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:second_deadlock_stack=1:halt_on_error=1"
sanitized build-asan address,undefined
sanitized build-tsan thread
