#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent and its benchmarks in a release build (./build-bench, or
# $BENCH_BUILD_DIR) and runs them: the whole agent's cost per cycle under no
# load, 10,000 and 50,000 sockets (the table; about ten minutes as root on two
# cores), the socket reading (the tables through sock_diag beside the text
# tables, ss -tuan and ss -tuanp) at 10,000 and 50,000 sockets and in the two
# UDP flood shapes, then the micro benchmarks. Arguments go to
# quill-agent-cost, e.g.
#   scripts/bench.sh --sizes=0 --cycles=3
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build_dir" quill-agent quill-demo-collector quill-agent-cost quill-socket-bench quill-micro-bench
"$build_dir/bench/quill-agent-cost" "$@"
echo
"$build_dir/bench/quill-socket-bench" --sizes=10000,50000 --rounds=5
echo
# 95,000 UDP sockets over five processes (19,000 descriptors each), and one
# SO_REUSEPORT group of 32,000: each needs the open-file limit for its share.
"$build_dir/bench/quill-socket-bench" --shape=udp-flood --sizes=95000 --procs=5 --rounds=2 ||
  echo "udp-flood shape left out: its load could not be opened"
echo
"$build_dir/bench/quill-socket-bench" --shape=udp-group --sizes=32000 --procs=2 --rounds=2 ||
  echo "udp-group shape left out: its load could not be opened"
echo
"$build_dir/bench/quill-micro-bench"
