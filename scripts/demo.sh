#!/usr/bin/env bash
# Sets up, builds and runs the agent against the loopback demo collector,
# which prints one line per report it receives (--json: the whole report).
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null

build_dir="${BUILD_DIR:-build}"
port="${DEMO_PORT:-8080}"

"$build_dir/tools/quill-demo-collector" --listen "127.0.0.1:$port" "$@" &
collector=$!
agent=""
stop() {
  [ -n "$agent" ] && kill -TERM "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  kill -TERM "$collector" 2>/dev/null && wait "$collector" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM

sleep 0.5
echo "Demo collector on http://127.0.0.1:$port/api/report; the agent reports every 5 s. Ctrl-C stops."
"$build_dir/quill-agent" "http://127.0.0.1:$port/api/report" &
agent=$!
wait "$agent"
