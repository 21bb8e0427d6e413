# SPDX-License-Identifier: Apache-2.0
# Shared by the packaging checks (sourced): failing with a message, and
# building the .deb.

fail() { echo "FAIL: $*" >&2; exit 1; }

# build_deb BUILD_DIR OUT_DIR [UMASK]: builds the .deb with scripts/package.sh
# from BUILD_DIR into OUT_DIR, under UMASK (default: the caller's), and prints
# its path. cpack's output is shown only when it fails.
build_deb() {
  local build=$1 out=$2 mask=${3:-$(umask)}
  mkdir -p "$out"
  if ! (umask "$mask" && "$(dirname "${BASH_SOURCE[0]}")/../scripts/package.sh" "$build" "$out") >"$out.log" 2>&1; then
    cat "$out.log" >&2
    fail "cpack ($out)"
  fi
  local debs=("$out"/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $out, found: ${debs[*]}"
  echo "${debs[0]}"
}
