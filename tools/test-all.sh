#!/bin/bash
# Installs what is missing, builds the normal and the AddressSanitizer plus
# UndefinedBehaviorSanitizer configurations, and runs every test of both. Needs root: each
# test binary runs in a private root (tests/private_root.sh). A ThreadSanitizer
# configuration builds and runs only the threads test, with the suppressions of
# tests/threads/tsan.supp. A pedantic configuration builds everything with the pedantic
# warnings and runs the checks of the tree, clang-tidy included. When clang++ is there, a
# last configuration builds everything with clang and the fuzz targets, and runs only their
# bounded fuzz runs. When dpkg-buildpackage is there, the Debian packages are built,
# checked by lintian, installed, used and removed in a private root too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/deps.sh

jobs=$(nproc)
status=0
configs=(release asan tsan pedantic)
command -v clang++ >/dev/null && configs+=(fuzz)
for config in "${configs[@]}"; do
    dir=build-ci-$config
    extra=(-DZPE_BUILD_BENCH=ON)
    targets=()
    only=()
    [[ $config == asan ]] && extra+=(-DZPE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    if [[ $config == tsan ]]; then
        extra=(-DZPE_BUILD_BENCH=OFF -DZPE_TSAN=ON)
        targets=(exported_calls_threads_test)
        only=(-R '^exported_calls_threads_test$')
    fi
    if [[ $config == pedantic ]]; then
        extra+=(-DZPE_PEDANTIC=ON -DZPE_CLANG_TIDY=ON)
        only=(-L check)
    fi
    if [[ $config == fuzz ]]; then
        extra+=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZPE_FUZZ=ON)
        only=(-L fuzz)
    fi
    echo "== configuration: $config"
    cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
    ninja -C "$dir" -j "$jobs" "${targets[@]}"
    export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/threads/tsan.supp"
    (cd "$dir" && ctest --output-on-failure -j "$(( jobs > 8 ? 8 : jobs ))" "${only[@]}") ||
        status=1
done
# The Debian packages: built from a copy of the checkout and checked by lintian, then
# installed, used and removed in a private root; once per run, not per configuration.
if command -v dpkg-buildpackage >/dev/null; then
    echo "== the Debian packages"
    bash tests/packaging/package_test.sh || status=1
fi
exit $status
