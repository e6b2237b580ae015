#!/bin/bash
# Installs the Debian packages that the build, the tests and the benchmarks need; asks the
# package registry only when something is missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libssl-dev googletest libgtest-dev
          libgmock-dev libbenchmark-dev python3-psutil clang-format util-linux procps)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "deps.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
