#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent and its benchmarks in a release build (./build-bench, or
# $BENCH_BUILD_DIR) and runs them: the whole agent's cost per cycle under no
# load, 10,000 and 50,000 sockets (the table; about ten minutes as root on two
# cores), then the micro benchmarks. Arguments go to quill-agent-cost, e.g.
#   scripts/bench.sh --sizes=0 --cycles=3
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build_dir" quill-agent quill-demo-collector quill-agent-cost quill-socket-bench quill-micro-bench
"$build_dir/bench/quill-agent-cost" "$@"
echo
"$build_dir/bench/quill-micro-bench"
