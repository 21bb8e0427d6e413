#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The portable binary in other userlands: a Debian 11 root and a Debian 12
# root (minbase, made once with debootstrap and kept under $QUILL_ROOTS,
# default /var/tmp/quill-agent-roots: no libcurl, no OpenSSL, no libstdc++
# of their own, no CA bundle) run it for two real cycles against a loopback
# collector over TLS whose private CA is the root's only trusted root. In
# the Debian 11 root the bundle also lies once at RHEL's path with Debian's
# path empty: the agent finds the host's trusted roots where a RHEL host
# keeps them.
#
# Each run is a chroot in a private mount namespace (unshare): the root's
# /tmp (the binary), /proc, /sys, /dev and bundle directory are mounted there
# alone, so nothing of the kept root changes and nothing is left mounted.
# Needs root, unshare and debootstrap; exit 77 (skipped) without them.
# Usage: portable_root_test.sh BINARY COLLECTOR [SUITE...]
#   COLLECTOR is a build's tools/quill-demo-collector; SUITE defaults to
#   "bullseye bookworm".
set -euo pipefail
binary=${1:?usage: $0 BINARY COLLECTOR [SUITE...]}
collector=${2:?usage: $0 BINARY COLLECTOR [SUITE...]}
shift 2
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(bullseye bookworm)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/packaging_common.sh"

[ -x "$binary" ] || { echo "SKIP: $binary is not built (scripts/portable.sh)"; exit 77; }
[ -x "$collector" ] || { echo "SKIP: $collector is not built"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (chroot, mounts)"; exit 77; }
for tool in unshare debootstrap openssl chroot; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
unshare --mount --propagation private true 2>/dev/null || { echo "SKIP: cannot make a mount namespace"; exit 77; }
binary=$(readlink -f "$binary")

roots=${QUILL_ROOTS:-/var/tmp/quill-agent-roots}
mkdir -p "$roots"
. "$here/../scripts/debian_roots.sh"

tmp=$(mktemp -d)
collector_pid=
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A private CA and a certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Quill portable test CA" -keyout "$tmp/ca.key" -out "$tmp/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/ext" -out "$tmp/server.crt" 2>/dev/null

"$collector" --listen 127.0.0.1:0 --cert "$tmp/server.crt" --key "$tmp/server.key" --json >"$tmp/collector.out" 2>&1 &
collector_pid=$!
for _ in $(seq 100); do grep -q '^Listening on ' "$tmp/collector.out" && break; sleep 0.1; done
url=$(sed -n 's/^Listening on \(https:[^ ]*\).*/\1/p' "$tmp/collector.out" | head -n 1)
[ -n "$url" ] || { cat "$tmp/collector.out"; fail "the collector did not start"; }
case "$url" in */api/report) ;; *) url=${url%/}/api/report ;; esac

# run_in ROOT LAYOUT NAME: two cycles of the binary in ROOT, the test CA at
# the LAYOUT's bundle path (debian or rhel); the agent's log to NAME.log.
run_in() {
  local root=$1 layout=$2 name=$3 before
  mkdir -p "$root/etc/ssl" "$root/etc/pki"
  before=$(grep -c '^report ' "$tmp/collector.out" || true)
  unshare --mount --propagation private -- bash -s "$root" "$layout" "$binary" "$tmp/ca.crt" "$url" \
    "$tmp/$name.log" "$tmp/$name.status" "$tmp/collector.out" "$before" <<'INNER'
set -euo pipefail
root=$1 layout=$2 binary=$3 ca=$4 url=$5 log=$6 status=$7 reports=$8 before=$9
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
cp "$binary" "$root/tmp/quill-agent"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/etc/ssl"
mount -t tmpfs tmpfs "$root/etc/pki"
case "$layout" in
  debian) mkdir -p "$root/etc/ssl/certs"; cp "$ca" "$root/etc/ssl/certs/ca-certificates.crt" ;;
  rhel) mkdir -p "$root/etc/pki/tls/certs"; cp "$ca" "$root/etc/pki/tls/certs/ca-bundle.crt" ;;
esac
chmod -R a+rX "$root/etc/ssl" "$root/etc/pki"
chroot "$root" /tmp/quill-agent "$url" 2>"$log" &
agent=$!
# Two reports, a cycle every 5 s: within 40 s even on a loaded machine.
for _ in $(seq 400); do
  [ "$(grep -c '^report ' "$reports" || true)" -ge $((before + 2)) ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$agent" 2>/dev/null || true
set +e
wait "$agent"
echo $? >"$status"
INNER
  local after got
  after=$(grep -c '^report ' "$tmp/collector.out" || true)
  got=$((after - before))
  local exit_status
  exit_status=$(cat "$tmp/$name.status" 2>/dev/null || echo none)
  if [ "$got" -lt 2 ] || [ "$exit_status" != 0 ] || grep -q 'Error sending report' "$tmp/$name.log" ||
     ! grep -q 'Shutting down agent...' "$tmp/$name.log"; then
    echo "--- agent log ($name)"; cat "$tmp/$name.log"
    echo "--- collector"; tail -n 5 "$tmp/collector.out"
    fail "$name: $got reports delivered, exit status $exit_status"
  fi
  echo "PASS: $name: $got reports over TLS, trusted roots at the $layout path, exit status 0"
}

for suite in "${suites[@]}"; do
  root=$(debian_root "$suite" "$(dpkg --print-architecture)" run) || fail "debootstrap $suite"
  glibc=$(chroot "$root" /usr/bin/ldd --version 2>/dev/null | head -n 1 | grep -Eo '[0-9]+\.[0-9]+$' || echo '?')
  echo "== Debian $(cat "$root/etc/debian_version") ($suite, glibc $glibc)"
  for lib in libcurl.so.4 libssl.so.1.1 libssl.so.3 libstdc++.so.6; do
    ! ls "$root"/usr/lib/*/"$lib" >/dev/null 2>&1 || echo "note: the $suite root has its own $lib (not used)"
  done
  run_in "$root" debian "$suite"
  [ "$suite" = bullseye ] && run_in "$root" rhel "$suite-rhel-layout"
done
# The last report as the collector printed it: every key there, from the old userland.
grep -m1 '^{' "$tmp/collector.out" >/dev/null || fail "the collector printed no document"
echo "PASS: the portable binary reports from ${suites[*]}"
