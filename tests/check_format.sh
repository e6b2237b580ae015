#!/bin/bash
# Fails when a tracked C or C++ source is not formatted as the repository's .clang-format says.
#
#   tests/check_format.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: check_format.sh SOURCE_DIR}"
if ! command -v clang-format >/dev/null || ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "check_format: skipped, needs clang-format and a git checkout"
    exit 77
fi
git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
