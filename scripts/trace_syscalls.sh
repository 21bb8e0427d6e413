#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lists the system calls the agent binary makes, as strace -f sees them, over
# runs that take every path of a cycle: an HTTPS collector on loopback that
# the agent trusts (a private CA bound over the system's bundle in a mount
# namespace of the run's own) and that redirects each report once before it
# takes it, reached by a name from /etc/hosts; a collector name that does not
# resolve; every reading of the host; and the stop on SIGTERM. The agent's
# own call filter is off in these runs, so that strace sees what it would
# have refused; the lines "refused" list calls that failed with EPERM in a
# run with the filter on.
#
#   scripts/trace_syscalls.sh [BUILD_DIR] [CYCLES]   (as root; needs strace,
#                                                     openssl, python3, unshare)
set -euo pipefail
build=${1:-build}
cycles=${2:-3}
agent=$(realpath "$build/quill-agent")
bundle=/etc/ssl/certs/ca-certificates.crt
[ "$(id -u)" = 0 ] || { echo "needs root (a mount namespace binds the CA bundle)" >&2; exit 2; }
for tool in strace openssl python3 unshare; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }; done

tmp=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=trace-ca -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tmp/san.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 1 \
  -extfile "$tmp/san.ext" -out "$tmp/server.pem" 2>/dev/null

# Every report is redirected once (307 keeps the POST), then taken.
cat >"$tmp/collector.py" <<'PY'
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/api/report":
            self.send_response(307); self.send_header("Location", "/final")
        else:
            self.send_response(200)
        self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$tmp/collector.py" "$tmp/server.pem" "$tmp/server.key" >"$tmp/port" &
server=$!
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port")

# One traced run: `trace_run NAME URL FILTER` (FILTER: the value of
# QUILL_SYSCALL_FILTER), SIGTERM after CYCLES cycles.
trace_run() {
  local name=$1 url=$2 filter=$3
  QUILL_SYSCALL_FILTER=$filter unshare --mount --propagation private sh -c '
    mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$tmp/ca.pem" "$bundle" \
    strace -f -qq -o "$tmp/$name.trace" "$agent" "$url" 2>"$tmp/$name.log" &
  local pid=$!  # unshare, then sh, then strace: one process
  sleep $((cycles * 5 + 2))
  # The agent is strace's child; it stops in order, and strace follows.
  local child
  for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do kill -TERM "$child"; done
  wait "$pid" || true
}
trace_run tls "https://localhost:$port/api/report" off &
runs=($!)
trace_run unresolved "https://collector.invalid/api/report" off &
runs+=($!)
trace_run filtered "https://localhost:$port/api/report" on &
runs+=($!)
wait "${runs[@]}"

if grep -q 'Error sending report' "$tmp/tls.log"; then
  echo "warning: the traced run's deliveries failed:" >&2; grep 'Error sending' "$tmp/tls.log" | head -3 >&2
fi
grep -q 'Shutting down agent' "$tmp/tls.log" || echo "warning: the traced run did not stop in order" >&2
calls() { sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p' "$@" | sort -u; }
calls "$tmp/tls.trace" "$tmp/unresolved.trace"
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*= -1 EPERM.*/refused \1/p; s/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*= -1 EPERM.*/refused \1/p' \
  "$tmp/filtered.trace" | sort | uniq -c
