#!/bin/bash
# Runs the repository's .clang-tidy over the library, the utilities, the stand-ins, the
# platform client, the toolkit, the tools and the monitor, as
# compiled in BUILD_DIR (its compile_commands.json). Fails on any finding.
#
#   tests/check_tidy.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: check_tidy.sh SOURCE_DIR BUILD_DIR}" && pwd)
build_dir=${2:?usage: check_tidy.sh SOURCE_DIR BUILD_DIR}
if ! command -v run-clang-tidy >/dev/null || ! command -v clang-tidy >/dev/null; then
    echo "check_tidy: skipped, needs clang-tidy and run-clang-tidy"
    exit 77
fi
jobs=$(nproc)
(( jobs > 6 )) && jobs=6
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -p "$build_dir" -j "$jobs" -quiet "^$source_dir/(src|util|platform_client|standins|toolkit|tools|monitor)/" >"$log" 2>&1 ||
    status=$?
grep -v '^clang-tidy ' "$log" || true
exit "$status"
