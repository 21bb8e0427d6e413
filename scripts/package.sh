#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from a configured and built tree.
# Usage: scripts/package.sh [BUILD_DIR [OUT_DIR]]   (default: build, build/packages)
#
# The same commit gives the same bytes: every member of the package carries
# SOURCE_DATE_EPOCH (default: the last commit's time) and root:root, and the
# umask is fixed here because cpack gives the directories it creates and the
# archive's own members the modes the umask allows.
set -euo pipefail
build=${1:-build}
out=${2:-$build/packages}
umask 022
cpack --config "$build/CPackConfig.cmake" -B "$out"
