#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# GnuTLS, which the distribution's libcurl loads for RTMP and LDAP, does not
# start itself in the agent: the loader binds GnuTLS's skip hook to the
# agent binary, and GnuTLS reads none of its configuration as it loads,
# where a program without the hook (python3 loading the same library) does.
# Usage: library_init_test.sh AGENT   (exit 77: the binary loads no GnuTLS,
# as the portable one)
set -euo pipefail
agent=${1:?usage: $0 AGENT}
fail() { echo "FAIL: $*" >&2; exit 1; }

bindings=$(LD_DEBUG=bindings "$agent" --version 2>&1 >/dev/null || true)
gnutls=$(grep -o 'binding file [^ ]*libgnutls\.so[^ ]*' <<<"$bindings" | head -n 1 | cut -d' ' -f3 || true)
[ -n "$gnutls" ] || { echo "SKIP: $agent loads no GnuTLS"; exit 77; }
grep -Eq "binding file [^ ]*libgnutls\.so[^ ]* \[0\] to [^ ]*quill-agent \[0\]: normal symbol \`_gnutls_global_init_skip'" <<<"$bindings" ||
  fail "GnuTLS's skip hook is not bound to the agent binary: $(grep _gnutls_global_init_skip <<<"$bindings" || echo 'not looked up')"

if command -v strace >/dev/null && command -v python3 >/dev/null; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # What GnuTLS looks at when it starts: its configuration under /etc/gnutls.
  strace -f -qq -e trace=%file -o "$tmp/control" python3 -c "import ctypes; ctypes.CDLL('$gnutls')"
  grep -q '/etc/gnutls' "$tmp/control" || fail "GnuTLS started in python3 without touching /etc/gnutls: the check sees nothing"
  # LeakSanitizer cannot run under a tracer: a sanitized build leaves it out.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -e trace=%file -o "$tmp/agent" "$agent" --version >/dev/null
  ! grep '/etc/gnutls' "$tmp/agent" || fail "GnuTLS started itself in the agent"
fi
echo "PASS: GnuTLS stays unstarted in $agent"
