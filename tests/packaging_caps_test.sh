#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The service's privileges are enough: run by another user with only the
# unit's ambient capabilities, the agent still finds the owner of a socket
# that a third user holds, while without them it cannot (the control run).
# Usage: packaging_caps_test.sh BUILD_DIR   (exit 77: skipped; needs root)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
. "$(dirname "$0")/packaging_common.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to switch users"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed"; exit 77; }
python=/usr/bin/python3
[ -x "$python" ] || { echo "SKIP: $python is not installed"; exit 77; }

unit=$build/packaging/quill-agent.service
agent=$build/quill-agent
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[ -n "$caps" ] || fail "no AmbientCapabilities= in $unit"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback collector that stores each report under its URL path.
"$python" - "$tmp" >"$tmp/collector.port" <<'PY' &
import http.server, sys
out = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(out + "/" + self.path.strip("/") + ".json", "wb") as f:
            f.write(body)
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)

# A listening socket held by the user nobody.
setpriv --reuid=65534 --regid=65534 --clear-groups "$python" -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$tmp/holder.port" &
holder=$!
pids+=($holder)

for _ in $(seq 100); do
  [ -s "$tmp/collector.port" ] && [ -s "$tmp/holder.port" ] && break
  sleep 0.1
done
collector=$(cat "$tmp/collector.port")
port=$(cat "$tmp/holder.port")
[ -n "$collector" ] && [ -n "$port" ] || fail "collector or socket holder did not start"

# The agent as uid 64000: with the unit's capabilities, and without any.
setpriv --reuid=64000 --regid=64000 --clear-groups --no-new-privs \
  --inh-caps="$caps" --ambient-caps="$caps" --bounding-set="-all,$caps" \
  "$agent" "http://127.0.0.1:$collector/caps" 2>"$tmp/caps.log" &
pids+=($!)
setpriv --reuid=64000 --regid=64000 --clear-groups --no-new-privs \
  --inh-caps=-all --bounding-set=-all \
  "$agent" "http://127.0.0.1:$collector/control" 2>"$tmp/control.log" &
pids+=($!)

# The first report comes one 5 s period after start.
for _ in $(seq 300); do
  [ -s "$tmp/caps.json" ] && [ -s "$tmp/control.json" ] && break
  sleep 0.1
done
[ -s "$tmp/caps.json" ] || { cat "$tmp/caps.log"; fail "no report from the agent with capabilities"; }
[ -s "$tmp/control.json" ] || { cat "$tmp/control.log"; fail "no report from the agent without capabilities"; }

owner() {  # report -> "pid name" of the holder's socket
  "$python" - "$1" "$port" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
port = int(sys.argv[2])
names = {p["pid"]: p["name"] for p in report["processes"] or []}
pids = [c["pid"] for c in report["connections"] or [] if c["local_port"] == port and c["status"] == "LISTEN"]
print(" ".join(f"{p} {names.get(p, '-')}" for p in pids))
PY
}
got=$(owner "$tmp/caps.json")
[ "$got" = "$holder python3" ] || fail "with $caps the socket's owner is '$got', not '$holder python3'"
control=$(owner "$tmp/control.json")
[ "$control" = "0 -" ] || fail "without capabilities the owner is '$control': the check proves nothing"
echo "PASS: owner found with $caps only"
