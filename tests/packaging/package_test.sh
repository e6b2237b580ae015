#!/bin/bash
# The Debian packages as an administrator meets them: built from a copy of the checkout and
# checked by lintian (tools/build-packages.sh), then installed, used, upgraded and removed
# in a private root (package_install_check.sh), and once more under a real systemd
# (package_systemd_check.sh, skipped with its reason where its namespaces cannot be made).
# Skipped (77) without dpkg-buildpackage. Fails at once on a machine that holds a copy
# installed into /usr/local (the first run's --install, or cmake --install): it would
# shadow the packages' tool, units and manual pages, and the test would test it instead.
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

# What `cmake --install` into /usr/local puts there, any one of which shadows the packages.
shadowing=$(shopt -s nullglob
    printf '%s\n' /usr/local/bin/zantoperfevent /usr/local/sbin/zanto-resmond \
        /usr/local/lib/systemd/system/zant* /usr/local/lib/libzanto*.so* \
        /usr/local/lib/*/libzanto*.so* /usr/local/share/man/man1/zantoperfevent.1 |
        while IFS= read -r path; do [[ -e $path || -L $path ]] && echo "$path"; done || true)
if [[ -n $shadowing ]]; then
    echo "package_test: a copy installed into /usr/local would shadow the packages:" >&2
    echo "$shadowing" >&2
    echo "package_test: remove it first (bash tools/run-example.sh --uninstall, for a first run's)" >&2
    exit 1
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
echo "== under a real systemd"
status=0
"$top/tests/private_root.sh" bash "$here/package_systemd_check.sh" "$work/debs" || status=$?
# A machine that cannot be made is said so above, and skips only that part.
if ((status != 0 && status != 77)); then
    exit "$status"
fi
