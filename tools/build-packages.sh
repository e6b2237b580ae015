#!/bin/bash
# Builds the Debian packages from a copy of the checkout, so that the checkout itself
# stays clean, and checks them with lintian. The packages land in OUTDIR.
#
#   bash tools/build-packages.sh OUTDIR
#
# DEB_BUILD_OPTIONS is passed on (for example "nocheck parallel=6"); without it the
# build runs on all processors.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-packages.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d /tmp/zpe-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/libzantoperfevent
mkdir "$src"
# The files that git tracks, and the new ones it would track: never a build tree.
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$src" 2>/dev/null) || true
# A file deleted in the work tree but still tracked is simply not copied.

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$src" && dpkg-buildpackage -b -uc -us) >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log" >&2
    echo "build-packages: dpkg-buildpackage failed" >&2
    exit 1
}
changes=$(ls "$work"/*.changes)
# lintian needs no privileges: as root, it runs as nobody.
lintian=(lintian)
if [[ $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
    chmod 0755 "$work"
    lintian=(runuser -u nobody -- env HOME=/tmp lintian)
fi
# Any error or warning fails; an override in debian/*.lintian-overrides says why.
if ! "${lintian[@]}" --fail-on error,warning "$changes" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    echo "build-packages: lintian found errors or warnings" >&2
    exit 1
fi
cat "$work/lintian.log"
cp "$work"/*.deb "$out"/
ls "$out"/*.deb
