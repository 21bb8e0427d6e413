#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file of the project names its licence in an SPDX line near
# its top. What is not source is listed here: documents, the licence text
# itself, the Debian changelog and copyright templates (formats of their
# own), and the test and fuzz inputs.
#
#   tests/licence_headers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
if ! files=$(git ls-files 2>/dev/null); then
  echo "SKIP: not a git checkout; the files of the project cannot be listed"
  exit 77
fi

missing=0
while IFS= read -r f; do
  case "$f" in
    *.md|LICENSE|.gitignore) continue ;;
    packaging/debian/changelog.in|packaging/debian/copyright.in) continue ;;
    tests/fixtures/*|fuzz/seeds/*|fuzz/regressions/*) continue ;;
  esac
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0'; then
    echo "no SPDX line in the first three lines: $f"
    missing=$((missing + 1))
  fi
done <<< "$files"

[ "$missing" -eq 0 ] || { echo "$missing file(s) without the licence line"; exit 1; }
echo "every source file names its licence"
