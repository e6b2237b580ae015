#!/bin/bash
# Installs the build into a fresh prefix and builds two programs of a library user against
# it: a C program that also reads the core library's error code, with
# `pkg-config --cflags --libs zantoperfevent` alone, and a CMake project with
# find_package(zantoperfevent) and zantoperfevent::zantoperfevent. Both must link and run.
#
#   tests/install/check_install.sh BUILD_DIR C_COMPILER [EXTRA_FLAGS]
#
# EXTRA_FLAGS are given to both builds (the sanitizer flags of a sanitizer build).
# Exits 77 (skipped) while the library lacks the function that the programs call.
set -euo pipefail

build=${1:?usage: check_install.sh BUILD_DIR C_COMPILER [EXTRA_FLAGS]}
cc=${2:?usage: check_install.sh BUILD_DIR C_COMPILER [EXTRA_FLAGS]}
extra=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/zpe-install-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
lib=$(find "$prefix" -name libzantoperfevent.so.1 -print -quit)
if [[ -z "$lib" ]]; then
    echo "check_install: libzantoperfevent.so.1 was not installed" >&2
    exit 1
fi
libdir=$(dirname "$lib")
# grep reads all of nm's output: with -q it could stop early, and pipefail would take
# nm's broken pipe for a missing name.
if ! nm -D --defined-only "$lib" | grep -w ZANTOPerfEventIsConfExisted >/dev/null; then
    echo "check_install: skipped, the library does not define ZANTOPerfEventIsConfExisted yet"
    exit 77
fi

echo "== pkg-config"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs zantoperfevent)
echo "$flags"
# A C program links the C calls and the core library's error code with these alone, and
# none of the C++ libraries that the library itself uses.
if grep -qw -- -ljsoncpp <<<"$flags"; then
    echo "check_install: pkg-config puts -ljsoncpp on C programs" >&2
    exit 1
fi
# shellcheck disable=SC2086  # the flags are words
"$cc" $extra "$here/c_program/main.c" $flags -o "$work/c_program"
LD_LIBRARY_PATH=$libdir "$work/c_program"

echo "== find_package"
cmake -S "$here/cmake_project" -B "$work/cmake_build" -G Ninja \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/cmake_build"
LD_LIBRARY_PATH=$libdir "$work/cmake_build/consumer"
LD_LIBRARY_PATH=$libdir "$work/cmake_build/consumer_cxx"
