#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The portable binaries need nothing of the host beyond glibc: objdump -T
# shows no symbol version above the glibc floor, no GLIBCXX or CXXABI
# (libstdc++ is linked in), and the only shared libraries named are glibc's
# (libcurl and OpenSSL are linked in); no run path points anywhere.
# Usage: portable_floor_test.sh FLOOR BINARY...   (FLOOR like 2.28; exit 77:
#        skipped when a binary is not built: scripts/portable.sh builds them)
set -euo pipefail
floor=${1:?usage: $0 FLOOR BINARY...}
shift
[ $# -gt 0 ] || { echo "usage: $0 FLOOR BINARY..." >&2; exit 2; }
. "$(dirname "$0")/packaging_common.sh"
for binary in "$@"; do
  [ -x "$binary" ] || { echo "SKIP: $binary is not built (scripts/portable.sh)"; exit 77; }
done

# The version strings in the dynamic symbol table, "GLIBC_2.17" and the like.
newer_than_floor() {  # prints the versions above the floor
  sed -n 's/^GLIBC_\([0-9][0-9.]*\)$/\1/p' | sort -u -V | while read -r v; do
    [ "$(printf '%s\n%s\n' "$floor" "$v" | sort -V | tail -n 1)" = "$floor" ] || echo "GLIBC_$v"
  done
}

for binary in "$@"; do
  dynsyms=$(objdump -T "$binary") || fail "objdump -T $binary"
  versions=$(grep -Eo "(GLIBC|GLIBCXX|CXXABI|CURL|OPENSSL)_[0-9A-Za-z_.]+" <<<"$dynsyms" | sort -u)
  [ -n "$versions" ] || fail "$binary: no versioned symbol at all: not a dynamic glibc program?"
  grep -Eq '^(GLIBCXX|CXXABI)_' <<<"$versions" && fail "$binary needs libstdc++: $(grep -E '^(GLIBCXX|CXXABI)_' <<<"$versions" | tr '\n' ' ')"
  grep -Eq '^(CURL|OPENSSL)_' <<<"$versions" && fail "$binary needs a shared libcurl or OpenSSL: $(grep -E '^(CURL|OPENSSL)_' <<<"$versions" | tr '\n' ' ')"
  above=$(newer_than_floor <<<"$versions")
  [ -z "$above" ] || fail "$binary needs glibc above $floor: $above"
  highest=$(sed -n 's/^GLIBC_\([0-9][0-9.]*\)$/\1/p' <<<"$versions" | sort -V | tail -n 1)

  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  while read -r lib; do
    case "$lib" in
      libc.so.6|libm.so.6|libpthread.so.0|libdl.so.2|librt.so.1|ld-linux-x86-64.so.2|ld-linux-aarch64.so.1) ;;
      *) fail "$binary needs $lib, which is not glibc's" ;;
    esac
  done <<<"$needed"
  readelf -d "$binary" | grep -Eq '\((RPATH|RUNPATH)\)' && fail "$binary has a run path: $(readelf -d "$binary" | grep -E 'RPATH|RUNPATH')"
  echo "PASS: $binary ($(readelf -h "$binary" | sed -n 's/ *Machine: *//p')): highest GLIBC_$highest, floor $floor, needs $(echo $needed)"
done
