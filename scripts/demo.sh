#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs the agent against the loopback demo collector,
# which prints one line per report it receives (--json: the whole report).
# Ctrl-C stops both. Arguments go to the collector.
#
#   DEMO_PORT   the collector's port on 127.0.0.1. Unset: 8080, or a free
#               port the kernel picks when 8080 is taken; set: that port
#               only (0: any free port), and the demo stops with status 1
#               when it cannot listen there.
#   BUILD_DIR   the build directory (default ./build).
#   DEMO_NO_BUILD=1  use the binaries already built there: no set-up, no build.
#
# The demo installs and builds only what it runs: the agent and the demo
# collector, without the tests, benchmarks and fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build}"
if [ "${DEMO_NO_BUILD:-}" != 1 ]; then
  scripts/setup.sh --demo
  # A fresh build directory is configured for the demo alone; one that a
  # test or bench run has configured is reused as it is.
  options=(-DQUILL_DEMO_COLLECTOR=ON)
  [ -f "$build_dir/CMakeCache.txt" ] || options+=(-DBUILD_TESTING=OFF -DQUILL_BENCH=OFF)
  echo "Building the agent and the demo collector in $build_dir (about a minute the first time)..."
  cmake -S . -B "$build_dir" -G Ninja "${options[@]}" >/dev/null
  ninja -C "$build_dir" quill-agent quill-demo-collector
fi

work=$(mktemp -d)
collector="" agent="" forward=""
stop() {
  [ -n "$agent" ] && kill -TERM "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  [ -n "$collector" ] && kill -TERM "$collector" 2>/dev/null && wait "$collector" 2>/dev/null || true
  [ -n "$forward" ] && wait "$forward" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 0' INT TERM

# Starts the collector on port $1 (the other arguments are its own) and waits for its "Listening on URL" line,
# which comes once the port is bound; sets url. Fails, leaving nothing
# running, when the collector stops instead (it cannot listen there).
start_collector() {
  local port=$1 line
  shift
  local out="$work/collector.$port"
  mkfifo "$out"
  "$build_dir/tools/quill-demo-collector" --listen "127.0.0.1:$port" "$@" >"$out" &
  collector=$!
  exec 3<"$out"
  if IFS= read -r -t 30 line <&3 && [[ "$line" == "Listening on "* ]]; then
    url=${line#Listening on }
    echo "$line"
    cat <&3 &
    forward=$!
    exec 3<&-
    return 0
  fi
  exec 3<&-
  kill -TERM "$collector" 2>/dev/null || true
  wait "$collector" 2>/dev/null || true
  collector=""
  return 1
}

url=""
if [ -n "${DEMO_PORT:-}" ]; then
  if ! start_collector "$DEMO_PORT" "$@"; then
    echo "demo: the collector cannot listen on 127.0.0.1:$DEMO_PORT (is another program using it?)." >&2
    echo "demo: the agent was not started; choose another DEMO_PORT, or DEMO_PORT=0 for any free port." >&2
    exit 1
  fi
elif ! start_collector 8080 "$@"; then
  echo "demo: port 8080 is taken; the collector takes a free port instead."
  if ! start_collector 0 "$@"; then
    echo "demo: the collector cannot listen on 127.0.0.1; the agent was not started." >&2
    exit 1
  fi
fi

echo "Demo collector on $url; the agent reports every 5 s. Ctrl-C stops."
"$build_dir/quill-agent" "$url" &
agent=$!
wait "$agent"
