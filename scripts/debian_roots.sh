# SPDX-License-Identifier: Apache-2.0
# Debian roots made with debootstrap and kept between runs (sourced by
# scripts/portable.sh and the tests that run the portable binary in older
# userlands). Each root lies under $roots (the caller sets it) as
# SUITE-ARCH-KIND, with the list of packages it was made with in
# .quill-root; a root that lacks a package asked for is made again.
# Roots of a foreign architecture are only unpacked (no second stage, no
# emulator): enough for a sysroot to build against.

# The mirror: QUILL_DEBIAN_MIRROR, else the Debian archive that this
# machine's apt sources name.
debian_mirror() {
  if [ -n "${QUILL_DEBIAN_MIRROR:-}" ]; then echo "$QUILL_DEBIAN_MIRROR"; return; fi
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -Eo '(https?)://[^ ]+/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ')
  [ -n "$uri" ] || { echo "debian_roots: no Debian mirror in the apt sources; set QUILL_DEBIAN_MIRROR" >&2; return 1; }
  echo "${uri%/}"
}

# debian_root SUITE DEBARCH KIND [PACKAGE...]: prints the root's path, making
# it first when it is missing or lacks one of the packages.
debian_root() {
  local suite=$1 debarch=$2 kind=$3
  shift 3
  local root=$roots/$suite-$debarch-$kind
  local wanted
  wanted=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
  (
    flock 9
    if [ -f "$root/.quill-root" ]; then
      local have missing=0 p
      have=$(cat "$root/.quill-root")
      for p in "$@"; do
        grep -qw -- "$p" <<<"$have" || missing=1
      done
      [ "$missing" -eq 0 ] && exit 0
    fi
    command -v debootstrap >/dev/null || { echo "debian_roots: debootstrap is not installed" >&2; exit 1; }
    local mirror tmp include=()
    mirror=$(debian_mirror)
    tmp=$root.tmp.$$
    rm -rf "$root" "$tmp"
    [ $# -gt 0 ] && include=(--include="$(IFS=,; echo "$*")")
    local foreign=()
    [ "$debarch" = "$(dpkg --print-architecture)" ] || foreign=(--foreign --arch="$debarch")
    echo "== debootstrap $suite $debarch ($kind) into $root" >&2
    debootstrap --variant=minbase "${foreign[@]}" "${include[@]}" "$suite" "$tmp" "$mirror" >"$tmp.log" 2>&1 ||
      { tail -n 20 "$tmp.log" >&2; rm -rf "$tmp" "$tmp.log"; exit 1; }
    if [ ${#foreign[@]} -gt 0 ]; then
      local deb
      for deb in "$tmp"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$deb" "$tmp"; done
    fi
    rm -rf "$tmp"/var/cache/apt/archives/*.deb "$tmp.log"
    # A sysroot's absolute links (/lib64/ld-linux-x86-64.so.2 ->
    # /lib/x86_64-linux-gnu/ld-2.31.so) would lead the linker out of it:
    # each is made relative, pointing at the same file inside the root.
    if [ "$kind" = sysroot ]; then
      local link target
      while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
      done < <(find "$tmp" -xdev -lname '/*' -print0)
    fi
    echo "$wanted" >"$tmp/.quill-root"
    mv "$tmp" "$root"
  ) 9>"$root.lock" >&2 || return 1
  echo "$root"
}
