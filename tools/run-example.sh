#!/bin/bash
# Installs what is missing, builds, and runs the main job: for now the rule store's example
# program, which adds, lists, changes and deletes its own rules in the real configuration
# file /usr/zanto/etc/zantoperfevent.conf. Needs root to write that file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build zantoperfevent-conf-example
build/tools/conf_example/zantoperfevent-conf-example
