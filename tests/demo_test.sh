#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo with its collector's port held by another program ("the
# stranger", which even allows the port to be shared with SO_REUSEPORT):
#   - DEMO_PORT names the held port: the demo stops with status 1 and an
#     error before the agent starts;
#   - DEMO_PORT unset and 8080 held: the collector moves to a free port, the
#     agent posts there and its report arrives at the demo's collector.
# In neither case does the stranger see a connection. Loopback only; uses
# the binaries already built (DEMO_NO_BUILD), no set-up.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
stranger=""
cleanup() {
  [ -n "$stranger" ] && kill "$stranger" 2>/dev/null && wait "$stranger" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# Listens on 127.0.0.1:$1 (0: any port) and writes the port it holds to
# $work/stranger.port; every connection it accepts is noted in
# $work/stranger.seen. Returns 1 when the port cannot be had.
start_stranger() {
  rm -f "$work/stranger.port" "$work/stranger.seen"
  python3 - "$1" "$work/stranger.port" "$work/stranger.seen" <<'EOF' &
import signal, socket, sys
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    open(sys.argv[2], "w").write("none\n")
    sys.exit(0)
s.listen()
open(sys.argv[2], "w").write("%d\n" % s.getsockname()[1])
while True:
    conn, peer = s.accept()
    open(sys.argv[3], "a").write("connection from %s:%d\n" % peer)
    conn.close()
EOF
  stranger=$!
  for _ in $(seq 100); do
    [ -s "$work/stranger.port" ] && break
    sleep 0.1
  done
  held=$(cat "$work/stranger.port" 2>/dev/null || echo none)
  [ "$held" != none ] && [ -n "$held" ]
}

stop_stranger() {
  kill "$stranger" 2>/dev/null || true
  wait "$stranger" 2>/dev/null || true
  stranger=""
  [ ! -e "$work/stranger.seen" ] || fail "the stranger was contacted: $(cat "$work/stranger.seen")"
}

# 1. The chosen port is held: status 1, an error, no agent.
start_stranger 0 || fail "cannot hold a loopback port for the test"
status=0
DEMO_PORT=$held DEMO_NO_BUILD=1 BUILD_DIR="$build_dir" timeout 20 "$source_dir/scripts/demo.sh" \
  >"$work/held.out" 2>&1 </dev/null || status=$?
[ "$status" -eq 1 ] || fail "DEMO_PORT=$held held: status $status, want 1"
grep -q "demo: the collector cannot listen on 127.0.0.1:$held" "$work/held.out" \
  || fail "DEMO_PORT=$held held: no error line"
if grep -q "Starting Quill Agent" "$work/held.out"; then fail "DEMO_PORT=$held held: the agent started"; fi
stop_stranger

# 2. The default port is held: the demo moves and its own collector gets the
# report. When another program on this host already holds 8080, that one
# stands in for the stranger and only the move is checked.
own8080=1
start_stranger 8080 || { own8080=0; kill "$stranger" 2>/dev/null; wait "$stranger" 2>/dev/null || true; stranger=""; }
# Started directly, so that the signal below reaches the demo script itself.
DEMO_NO_BUILD=1 BUILD_DIR="$build_dir" "$source_dir/scripts/demo.sh" >"$work/moved.out" 2>&1 </dev/null &
demo=$!
for _ in $(seq 150); do
  grep -q "^report host=" "$work/moved.out" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$demo" 2>/dev/null || true
wait "$demo" 2>/dev/null || true
grep -q "demo: port 8080 is taken" "$work/moved.out" || fail "8080 held: the demo did not say so"
url=$(sed -n 's/^Listening on //p' "$work/moved.out" | head -n 1)
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/api/report$ ]] || fail "8080 held: no collector URL announced"
[[ "$url" != *":8080/"* ]] || fail "8080 held: the collector claims 8080"
grep -q "Starting Quill Agent on .*, Target: $url\$" "$work/moved.out" \
  || fail "8080 held: the agent does not post to $url"
grep -q "^report host=" "$work/moved.out" || fail "8080 held: no report reached the demo's collector"
grep -q "Shutting down agent\.\.\." "$work/moved.out" || fail "the demo's agent was not stopped with the demo"
port=${url#http://127.0.0.1:}
port=${port%%/*}
if ss -Htln "sport = :$port" | grep -q .; then fail "the demo's collector still listens on $port"; fi
if [ "$own8080" -eq 1 ]; then stop_stranger; fi
echo "ok: the held port stops the demo; a held 8080 moves it to $url"
