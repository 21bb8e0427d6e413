#!/usr/bin/env bash
# cpack builds the .deb; it holds the binary, the unit, the defaults file as
# a root-only conffile and the manual page, depends on libcurl and the
# trusted roots, and its maintainer scripts create the service user.
# Usage: packaging_deb_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is not installed"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  fail "cpack"
fi
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$tmp/contents"
expect() {  # mode owner path
  grep -qxF -- "$1 $2 $3" "$tmp/contents" || { cat "$tmp/contents"; fail "missing '$1 $2 $3'"; }
}
expect -rwxr-xr-x root/root ./usr/bin/quill-agent
expect -rw-r--r-- root/root ./usr/lib/systemd/system/quill-agent.service
expect -rw-r----- root/root ./etc/default/quill-agent
expect -rw-r--r-- root/root ./usr/share/man/man8/quill-agent.8.gz

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' >"$tmp/depends"
for want in libcurl4 ca-certificates passwd libc6 libstdc++6; do
  grep -qxF "$want" "$tmp/depends" || fail "Depends lacks $want"
done

dpkg-deb -e "$deb" "$tmp/control"
grep -qx /etc/default/quill-agent "$tmp/control/conffiles" || fail "defaults file is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done
grep -q 'useradd --system' "$tmp/control/postinst" || fail "postinst creates no system user"
echo "PASS: $(basename "$deb")"
