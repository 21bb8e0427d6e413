#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cpack builds the .deb; it holds the binary, the unit, the credential's
# directory, the manual page, the copyright file and the changelog, depends on
# libcurl, the trusted roots and adduser, carries the project's version, and
# its maintainer scripts create the service user.
# Usage: packaging_deb_test.sh BUILD_DIR   (exit 77: skipped)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
. "$(dirname "$0")/packaging_common.sh"
if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is not installed"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deb=$(build_deb "$build" "$tmp/out")

dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$tmp/contents"
expect() {  # mode owner path
  grep -qxF -- "$1 $2 $3" "$tmp/contents" || { cat "$tmp/contents"; fail "missing '$1 $2 $3'"; }
}
expect -rwxr-xr-x root/root ./usr/bin/quill-agent
expect -rw-r--r-- root/root ./usr/lib/systemd/system/quill-agent.service
expect drwxr-xr-x root/root ./etc/quill-agent/
expect -rw-r--r-- root/root ./usr/share/man/man8/quill-agent.8.gz
expect -rw-r--r-- root/root ./usr/share/doc/quill-agent/copyright
expect -rw-r--r-- root/root ./usr/share/doc/quill-agent/changelog.Debian.gz
grep -q 'etc/default' "$tmp/contents" && fail "the package still ships /etc/default/quill-agent"

# One version: the binary's, the package's and the changelog's.
version=$("$build/quill-agent" --version) || fail "quill-agent --version"
package=$(dpkg-deb -f "$deb" Version)
[ "$version" = "quill-agent ${package%-*}" ] || fail "binary says '$version', package is $package"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quill-agent/changelog.Debian.gz | gzip -dc | head -n 1 \
  | grep -qF "quill-agent ($package)" || fail "changelog's first entry is not $package"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' >"$tmp/depends"
for want in libcurl4 ca-certificates adduser libc6 libstdc++6; do
  grep -qxF "$want" "$tmp/depends" || fail "Depends lacks $want"
done
# The agent needs libcurl's URL API and CURLOPT_CURLU: 7.63.0 at least.
curl_floor=$(tr ',' '\n' <<<"$depends" | sed -n 's/^ *libcurl4 (>= \([^)]*\))$/\1/p' | head -n 1)
dpkg --compare-versions "${curl_floor:-0}" ge 7.63.0 || fail "Depends asks for libcurl4 ${curl_floor:-of any version}, not >= 7.63.0"

dpkg-deb -e "$deb" "$tmp/control"
for script in preinst postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done
grep -q 'adduser --system' "$tmp/control/postinst" || fail "postinst creates no system user"
grep -q 'deluser --system' "$tmp/control/postrm" || fail "postrm does not remove the system user on purge"
echo "PASS: $(basename "$deb")"
