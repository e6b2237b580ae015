#!/bin/bash
# Installs the Debian packages that the build, the tests and the benchmarks need; asks the
# package registry only when something is missing. clang builds the fuzz targets; its
# libFuzzer runtime is in libclang-rt-14-dev, which clang only recommends.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev nettle-dev googletest libgtest-dev
          libgmock-dev libbenchmark-dev python3-psutil clang-format util-linux procps
          clang libclang-rt-14-dev)

# The resource-monitoring service and its units.
packages+=(libsystemd-dev systemd)

# The command-line tool and the monitor: sd_notify, systemd-analyze for its unit, useradd
# and setpriv for the tests run as another user.
packages+=(libsystemd-dev systemd passwd util-linux)

# The rule store's peer in the benchmarks: inih.
packages+=(libinih-dev)

# The rule-reached state and its peers in the benchmarks: Redis, through hiredis.
packages+=(redis-server libhiredis-dev)

# Sampling and its peers in the benchmarks.
packages+=()

# The fleet's view: exposition, HTTP listener, the page; the real Prometheus,
# node_exporter and Chromium that its tests run.
packages+=(libmicrohttpd-dev libjs-chart.js prometheus prometheus-node-exporter chromium)

# The monitor's history on disk: rrdcached, which keeps it (the monitor starts one of its
# own, the packages run one as a unit); librrd and rrdtool, the peers of its benchmark.
packages+=(rrdcached librrd-dev rrdtool)

# Events and their delivery: zlib for the gzipped /metrics,
# the real Alertmanager that the tests run.
packages+=(zlib1g-dev prometheus-alertmanager)

# The monitor's HTTP client (Alertmanager, a listener's API): Boost.Beast's messages
# (headers only) over GnuTLS for https, which the listener's libmicrohttpd maps into the
# monitor already; OpenSSL's libraries would add 3.5 MB to its resident memory. openssl
# makes the throw-away certificates of the client's https tests.
packages+=(libboost-dev libgnutls28-dev openssl)

# The fleet harness (bench/fleet/): Alertmanager beside Prometheus, iproute2 for the
# namespaces' links and bridge, nftables to cut appliances off, vde-switch and
# vde-wirefilter to delay their links.
packages+=(prometheus-alertmanager iproute2 nftables vde-switch vde-wirefilter python3)

# Packages, man pages and completion: building and checking the Debian packages, scdoc
# for the manual pages, bash-completion for the completion's tests, systemd-analyze.
packages+=(debhelper dpkg-dev lintian scdoc bash-completion fakeroot man-db groff-base systemd)

# The packages under a real systemd: unshare and nsenter for its namespaces, curl for the
# listening monitor.
packages+=(util-linux curl)

# The layout's checks: clang-tidy (with run-clang-tidy) for check_tidy, python3 for the
# layer check.
packages+=(clang-tidy python3)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "deps.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Wait for another apt run rather than fail at once.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
