#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a scratch root: every file in its place, the unit
# naming the installed binary and taking the collector URL as a credential,
# its sandbox, the manual page clean, and the unit accepted by
# systemd-analyze verify without a single warning.
# Usage: packaging_unit_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
. "$(dirname "$0")/packaging_common.sh"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -n "$prefix" ] || fail "no install prefix in $build/CMakeCache.txt"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
DESTDIR=$root cmake --install "$build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }

unit=$root$prefix/lib/systemd/system/quill-agent.service
binary=$prefix/bin/quill-agent
[ -x "$root$binary" ] || fail "$binary not installed"
[ -f "$unit" ] || fail "unit not installed"
# No argument: the URL, with any password, must never be on the command line.
grep -qx "ExecStart=$binary" "$unit" || fail "ExecStart is not '$binary' alone: $(grep ExecStart= "$unit")"
grep -q '^EnvironmentFile=' "$unit" && fail "unit still reads an environment file"
# The credential and the start condition name one file, in a directory that
# the install creates (the administrator writes the file).
credential=$(sed -n 's/^LoadCredential=collector-url://p' "$unit")
[ -n "$credential" ] || fail "no LoadCredential=collector-url:... in the unit"
grep -qx "ConditionFileNotEmpty=$credential" "$unit" || fail "no ConditionFileNotEmpty=$credential"
[ -d "$root$(dirname "$credential")" ] || fail "$(dirname "$credential") not installed"
[ ! -e "$root$credential" ] || fail "$credential must be the administrator's, not installed"
[ ! -e "$root/etc/default/quill-agent" ] || fail "/etc/default/quill-agent is installed"
# Neither a core dump nor another process's memory: the agent's memory holds
# the password, and CAP_SYS_PTRACE would open every process to these calls.
grep -qx 'LimitCORE=0' "$unit" || fail "unit does not set LimitCORE=0"
denied=$(sed -n 's/^SystemCallFilter=~//p' "$unit" | tr ' ' '\n')
for call in process_vm_readv process_vm_writev; do
  grep -qx "$call" <<<"$denied" || fail "unit does not deny $call"
done
# The agent's own, narrower filter needs the seccomp call.
grep -qx 'SystemCallFilter=seccomp' "$unit" || fail "unit does not let the agent install its own filter"

# Sandboxing that would change what the agent reads: hidden /home mounts,
# a private /dev (mapper names), network (socket table, route), user
# namespace (capabilities over host processes), or /proc view.
for changes in '^ProtectHome=(yes|true|tmpfs)$' '^PrivateDevices=(yes|true)$' \
               '^PrivateNetwork=(yes|true)$' '^PrivateUsers=(yes|true)$' \
               '^ProtectProc=' '^ProcSubset=' '^DynamicUser=(yes|true)$'; do
  if grep -Eq "$changes" "$unit"; then fail "unit sets $(grep -E "$changes" "$unit")"; fi
done
# A cycle ends at most 5 + 2 + 3 + 10 = 20 s after the previous one.
watchdog=$(sed -n 's/^WatchdogSec=\([0-9]*\)s\?$/\1/p' "$unit")
[ -n "$watchdog" ] && [ "$watchdog" -gt 20 ] || fail "WatchdogSec must be whole seconds above 20, is '$watchdog'"

manual=$root$prefix/share/man/man8/quill-agent.8.gz
[ -f "$manual" ] || fail "manual page not installed"
if command -v groff >/dev/null; then
  warnings=$(gzip -dc "$manual" | groff -t -man -ww -z 2>&1) || fail "groff: $warnings"
  [ -z "$warnings" ] || fail "manual page warnings: $warnings"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
# verify insists that ExecStart exists: check a copy that runs the binary in
# the scratch root.
mkdir "$tmp/verify"
sed "s|^ExecStart=$binary\$|ExecStart=$root$binary|" "$unit" >"$tmp/verify/quill-agent.service"
if ! systemd-analyze verify --man=no "$tmp/verify/quill-agent.service" >"$tmp/verify.log" 2>&1; then
  cat "$tmp/verify.log"
  fail "systemd-analyze verify"
fi
[ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log"; fail "systemd-analyze verify warned"; }
# The exposure figure, for the record.
systemd-analyze security --offline=yes "$tmp/verify/quill-agent.service" 2>/dev/null | tail -n 1 || true
echo "PASS"
