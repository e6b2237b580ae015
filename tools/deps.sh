#!/bin/bash
# Installs the Debian packages that the build, the tests and the benchmarks need; asks the
# package registry only when something is missing. clang builds the fuzz targets; its
# libFuzzer runtime is in libclang-rt-14-dev, which clang only recommends.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libssl-dev googletest libgtest-dev
          libgmock-dev libbenchmark-dev python3-psutil clang-format util-linux procps
          clang libclang-rt-14-dev)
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
