#!/bin/bash
# The Debian packages as an administrator meets them: built from a copy of the checkout and
# checked by lintian (tools/build-packages.sh), then installed, used, upgraded and removed
# in a private root (package_install_check.sh). Skipped (77) without dpkg-buildpackage.
#
#   tests/packaging/package_test.sh
#
# Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if ! command -v dpkg-buildpackage >/dev/null; then
    echo "package_test: skipped, dpkg-buildpackage is not installed"
    exit 77
fi

# Not under /tmp: the private root lays a fresh tmpfs there.
work=$(mktemp -d /var/tmp/zpe-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

jobs=$(nproc)
echo "== building the packages"
DEB_BUILD_OPTIONS="nocheck parallel=$((jobs > 8 ? 8 : jobs))" \
    bash "$top/tools/build-packages.sh" "$work/debs"
echo "== installing, using and removing them in a private root"
cd "$work"
"$top/tests/private_root.sh" bash "$here/package_install_check.sh" "$work/debs"
