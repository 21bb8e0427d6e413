#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packaged binary carries Debian's hardening: position independent, stack
# protector, fortified calls, read-only relocations resolved at start
# (-z relro -z now) and control-flow protection, as hardening-check reads
# them from the ELF file, and stack clash protection in every compile
# command of the build.
# Usage: packaging_hardening_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
. "$(dirname "$0")/packaging_common.sh"
command -v hardening-check >/dev/null || { echo "SKIP: hardening-check (devscripts) is not installed"; exit 77; }
grep -q '^QUILL_HARDEN:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "SKIP: $build is configured without QUILL_HARDEN (a sanitized or fuzz build)"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deb=$(build_deb "$build" "$tmp/out")
dpkg-deb -x "$deb" "$tmp/root"
binary=$tmp/root/usr/bin/quill-agent
[ -x "$binary" ] || fail "no /usr/bin/quill-agent in $(basename "$deb")"

# Every check on but control-flow integrity: Debian 12's C runtime start
# files carry no IBT property, so the linker marks no program of this
# toolchain as protected, whatever it was compiled with. The landing pads
# that -fcf-protection puts at every function entry are counted instead.
hardening-check --nocfprotection "$binary" >"$tmp/check.log" 2>&1 || { cat "$tmp/check.log"; fail "hardening-check"; }
cat "$tmp/check.log"
case "$(dpkg-deb -f "$deb" Architecture)" in
  amd64)
    pads=$(objdump -d --no-show-raw-insn "$binary" | grep -c 'endbr64' || true)
    [ "$pads" -gt 100 ] || fail "only $pads endbr64 landing pads: not compiled with -fcf-protection"
    echo " endbr64 landing pads: $pads" ;;
esac
# hardening-check passes a binary that has no call it could fortify: the
# agent has some, so they must be there.
grep -Eq 'Fortify Source functions: *yes' "$tmp/check.log" || fail "no fortified call in the binary"

# What readelf says the loader will do: a shared object type (PIE), BIND_NOW
# and a GNU_RELRO segment.
readelf -h "$binary" | grep -q 'Type: *DYN' || fail "not a position-independent executable"
readelf -d "$binary" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "no BIND_NOW"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "no GNU_RELRO segment"

# Stack clash protection leaves no mark in the ELF file: the build's own
# compile commands for the agent's objects must carry it.
unprotected=$(awk '/^build [^:]*quill-agent\.dir[^:]*\.o:|^build [^:]*quill_(readings|core)\.dir[^:]*\.o:/ { object = $2 }
                   object && /^  FLAGS = / { if ($0 !~ / -fstack-clash-protection /) print object; object = "" }' "$build/build.ninja")
objects=$(grep -cE '^build [^:]*(quill-agent|quill_readings|quill_core)\.dir[^:]*\.o:' "$build/build.ninja" || true)
[ "$objects" -gt 0 ] || fail "no object of the agent in $build/build.ninja"
[ -z "$unprotected" ] || fail "compiled without -fstack-clash-protection: $unprotected"
echo "PASS: $(basename "$deb") is hardened"
