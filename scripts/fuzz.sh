#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang into build-fuzz and runs them.
#
#   scripts/fuzz.sh [TARGET|all] SECONDS   run each target for SECONDS, one
#                                          after the other, growing the corpus
#                                          under build-fuzz/corpus/TARGET
#   scripts/fuzz.sh --smoke [SECONDS]      every target a few seconds (3 by
#                                          default) from its seeds, then every
#                                          kept regression input; for CI
#   scripts/fuzz.sh --replay [TARGET|all]  only the kept regression inputs
#
# Seeds come from tests/fixtures and fuzz/seeds/TARGET; an input that breaks a
# target is written to build-fuzz/artifacts/TARGET/ and should be kept under
# fuzz/regressions/TARGET/ beside the fix. Logs of timed runs go to
# $FUZZ_LOG_DIR (default /tmp) as quill-fuzz-TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(cpu_line meminfo filesystems mount_line mount_point socket_address socket_line socket_table status cmdline json log_line collector_url)
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
log_dir="${FUZZ_LOG_DIR:-/tmp}"
fixtures=tests/fixtures

usage() {
  echo "usage: $0 [TARGET|all] SECONDS | --smoke [SECONDS] | --replay [TARGET|all]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}

mode=run
case "${1:-}" in
  --smoke) mode=smoke; seconds="${2:-3}"; chosen=all ;;
  --replay) mode=replay; chosen="${2:-all}" ;;
  ""|-h|--help) usage ;;
  *) chosen="$1"; seconds="${2:-}"; [ -n "$seconds" ] || usage ;;
esac
if [ "$chosen" = all ]; then
  selected=("${targets[@]}")
else
  [[ " ${targets[*]} " == *" $chosen "* ]] || usage
  selected=("$chosen")
fi

build() {
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILL_FUZZ=ON -DBUILD_TESTING=OFF -DQUILL_BENCH=OFF >/dev/null
  # Quiet unless the build fails.
  local out
  out=$(ninja -C "$build_dir" $(printf '%s_fuzz ' "${selected[@]}") 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
}

# Writes the seeds of one target, drawn from the fixture trees, into $2.
make_seeds() {
  local t="$1" dir="$2" i=0 f
  rm -rf "$dir"
  mkdir -p "$dir"
  case "$t" in
    cpu_line) cp "$fixtures/cpu_two_cores/proc/stat" "$dir/stat" ;;
    meminfo) cp "$fixtures/mem_16g/proc/meminfo" "$dir/meminfo" ;;
    filesystems) cp "$fixtures/disk_host/proc/filesystems" "$dir/filesystems" ;;
    mount_line|mount_point|json)
      while IFS= read -r line; do
        i=$((i + 1))
        if [ "$t" = mount_point ]; then
          printf '%s' "$(printf '%s' "$line" | cut -d' ' -f5)" >"$dir/line$i"
        else
          printf '%s' "$line" >"$dir/line$i"
        fi
      done <"$fixtures/disk_host/proc/1/mountinfo"
      ;;
    socket_address)
      for f in tcp udp tcp6 udp6; do
        local family=0
        [[ "$f" == *6 ]] && family=1
        tail -n +2 "$fixtures/sockets_host/proc/net/$f" | awk '{print $2; print $3}' | while IFS= read -r field; do
          i=$((i + 1))
          printf '%s%s' "$family" "$field" >"$dir/$f-$i"
        done
      done
      ;;
    socket_line)
      # The first byte picks the table: '0' to '3' are tcp, tcp6, udp, udp6.
      local k=0
      for f in tcp tcp6 udp udp6; do
        tail -n +2 "$fixtures/sockets_host/proc/net/$f" | while IFS= read -r line; do
          i=$((i + 1))
          printf '%s%s' "$k" "$line" >"$dir/$f-$i"
        done
        k=$((k + 1))
      done
      ;;
    socket_table)
      local net="$fixtures/sockets_host/proc/net"
      { cat "$net/tcp"; printf '~~~~\n'; cat "$net/tcp6"; printf '~~~~\n'; cat "$net/udp"; printf '~~~~\n'; cat "$net/udp6"; } >"$dir/tables"
      ;;
    status|cmdline)
      for f in "$fixtures"/sockets_host/proc/[0-9]*/status; do
        i=$((i + 1))
        if [ "$t" = status ]; then
          cp "$f" "$dir/status$i"
        elif [ -f "$(dirname "$f")/cmdline" ]; then
          { sed -n 's/^Name:\t//p' "$f"; cat "$(dirname "$f")/cmdline"; } >"$dir/cmdline$i"
        fi
      done
      ;;
  esac
  if [ -d "fuzz/seeds/$t" ]; then cp fuzz/seeds/"$t"/* "$dir"/ 2>/dev/null || true; fi
}

# Runs every kept regression input of one target once.
replay() {
  local t="$1" inputs=()
  [ -d "fuzz/regressions/$t" ] && mapfile -t inputs < <(find "fuzz/regressions/$t" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || return 0
  echo "replay $t: ${#inputs[@]} input(s)"
  "$build_dir/fuzz/${t}_fuzz" "${inputs[@]}" >"$build_dir/replay-$t.log" 2>&1 || {
    cat "$build_dir/replay-$t.log" >&2
    return 1
  }
}

# Runs one target for $2 seconds from its seeds and the corpus in $3.
fuzz_for() {
  local t="$1" secs="$2" corpus="$3" log="$4" seeds="$build_dir/seeds/$t" artifacts="$build_dir/artifacts/$t/"
  make_seeds "$t" "$seeds"
  mkdir -p "$corpus" "$artifacts"
  if "$build_dir/fuzz/${t}_fuzz" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" "$seeds" >"$log" 2>&1; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)"
  else
    echo "$t: FAILED, see $log; inputs in $artifacts" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
}

build
failed=0
for t in "${selected[@]}"; do
  case "$mode" in
    run)
      mkdir -p "$log_dir"
      fuzz_for "$t" "$seconds" "$build_dir/corpus/$t" "$log_dir/quill-fuzz-$t.log" || failed=1
      ;;
    smoke)
      rm -rf "$build_dir/smoke/$t"
      fuzz_for "$t" "$seconds" "$build_dir/smoke/$t" "$build_dir/smoke-$t.log" || failed=1
      replay "$t" || failed=1
      ;;
    replay) replay "$t" || failed=1 ;;
  esac
done
exit "$failed"
