#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent and its benchmarks in a release build (./build-bench, or
# $BENCH_BUILD_DIR) and runs them: the whole agent's cost per cycle under no
# load, 10,000 and 50,000 sockets (the table; about ten minutes as root on two
# cores), then the socket owners through the BPF iterator against the
# descriptor walk per shape of host (as root; about ten minutes), then the
# micro benchmarks. Arguments go to quill-agent-cost, e.g.
#   scripts/bench.sh --sizes=0 --cycles=3
# and OWNER_BENCH_ARGS to quill-owner-bench, e.g. OWNER_BENCH_ARGS=--scale=0.1
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build_dir" quill-agent quill-demo-collector quill-agent-cost quill-socket-bench quill-micro-bench \
  quill-owner-bench
"$build_dir/bench/quill-agent-cost" "$@"
echo
if [ "$(id -u)" -eq 0 ]; then
  # shellcheck disable=SC2086  # the arguments are words on purpose
  "$build_dir/bench/quill-owner-bench" ${OWNER_BENCH_ARGS:-}
else
  echo "quill-owner-bench left out: it needs root (a network namespace of its own, the BPF iterator)"
fi
echo
"$build_dir/bench/quill-micro-bench"
