#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs every test, stage by stage: the normal build and
# its suite, the fuzz smoke, the whole suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan) and under ThreadSanitizer
# (build-tsan), then the portable binaries (build-portable-*: the glibc floor,
# the Debian 11 and 12 roots, the arm64 unit tests under qemu-user).
#
#   scripts/test.sh           every stage; what CI runs
#   scripts/test.sh --quick   the normal build, its suite and the fuzz smoke
#
# A stage that fails does not stop the next: every stage runs, and the run
# ends with one line per stage (passed, FAILED with its exit status, or
# skipped) and fails when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

build_dir="${BUILD_DIR:-build}"
summary=()
failed=0
passed_count=0
failed_count=0

# stage NAME COMMAND...: runs COMMAND (in a subshell with -e, so that its
# first failing step ends it) and records how it ended.
stage() {
  local name=$1 status start
  shift
  echo "== stage $name"
  start=$SECONDS
  (set -e; "$@")
  status=$?
  if [ "$status" -eq 0 ]; then
    summary+=("passed  $name ($((SECONDS - start)) s)")
    passed_count=$((passed_count + 1))
  else
    summary+=("FAILED  $name (exit $status, $((SECONDS - start)) s)")
    failed=1
    failed_count=$((failed_count + 1))
  fi
}

normal_build() {
  # Everything on, also in a build directory that scripts/demo.sh configured
  # for the agent and its collector alone.
  BUILD_DIR="$build_dir" scripts/build.sh -DBUILD_TESTING=ON -DQUILL_BENCH=ON -DQUILL_DEMO_COLLECTOR=ON
}

normal_suite() {
  ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 -LE portable
}

fuzz_smoke() {
  scripts/fuzz.sh --smoke 3  # each fuzz target a few seconds, then every kept crash input
}

# The whole suite once more in an instrumented build; any finding fails it.
# Benchmarks are left out, and so are the packaging checks, which install
# and inspect the package rather than run the agent's code, the container
# test, which builds and runs the image with podman, and the portable checks,
# which examine the portable binaries (their own stage below), not this build.
sanitized() {
  local dir=$1 sanitizers=$2
  BUILD_DIR="$dir" scripts/build.sh -DQUILL_SANITIZE="$sanitizers" -DQUILL_BENCH=OFF
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -LE 'packaging|container|portable'
}

asan_suite() {
  ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    sanitized build-asan address,undefined
}

tsan_suite() {
  TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:second_deadlock_stack=1:halt_on_error=1" \
    sanitized build-tsan thread
}

# The portable binaries: built against Debian 11 roots (kept between runs
# under /var/tmp/quill-agent-roots), their glibc floor, two TLS cycles of the
# x86_64 one in Debian 11 and 12 roots, the arm64 unit tests under qemu-user.
portable() {
  scripts/portable.sh x86_64
  scripts/portable.sh arm64 --tests
  ctest --test-dir "$build_dir" --output-on-failure --timeout 900 -L portable
  tests/portable_arm64_unit.sh build-portable-arm64
}

stage setup scripts/setup.sh
stage build normal_build
stage suite normal_suite
stage fuzz-smoke fuzz_smoke
if [ "$quick" -eq 0 ]; then
  stage asan-ubsan asan_suite
  stage tsan tsan_suite
  stage portable portable
else
  summary+=("skipped asan-ubsan (--quick)" "skipped tsan (--quick)" "skipped portable (--quick)")
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
echo "stages: $passed_count passed, $failed_count failed"
exit "$failed"
