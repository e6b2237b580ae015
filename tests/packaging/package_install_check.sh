#!/bin/bash
# Installs the packages in DEBDIR with apt-get, which pulls their declared dependencies,
# and checks what an administrator relies on:
# - the tool runs and names the packaged version, and bash-completion finds its completion;
# - the development packages serve a C program through pkg-config alone and a CMake
#   project through find_package (the programs of tests/install/);
# - the installed units pass systemd-analyze verify, their manual pages present;
# - the resource-monitoring service, started by its unit's ExecStart line, serves the tool's
#   value and monitor commands;
# - an upgrade keeps a changed rule file; removal leaves only configuration, and purging
#   leaves nothing.
#
#   tests/packaging/package_install_check.sh DEBDIR
#
# Runs inside the private root (tests/private_root.sh): it changes the system's packages.
set -euo pipefail
debs=$(cd "${1:?usage: package_install_check.sh DEBDIR}" && pwd)
consumers=$(cd "$(dirname "$0")/../install" && pwd)
packages=(libzantoperfevent1 libzantoperfevent-dev libzantoplatform1 libzantoplatform-dev
          zantoplatform-resource-monitor zantoperfevent)
rule_file=/usr/zanto/etc/zantoperfevent.conf
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "package_install_check: $*" >&2
    exit 1
}
step() { echo "-- $*"; }

# Runs apt-get quietly, showing its output only when it fails.
apt_get() {
    local log
    log=$(mktemp)
    if ! apt-get -q -y -o DPkg::Lock::Timeout=60 "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "apt-get $* failed"
    fi
    rm -f "$log"
}

step "apt-get install ./*.deb"
apt_get install --no-install-recommends "$debs"/*.deb
for package in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$package") == "install ok installed" ]] ||
        fail "$package is not installed"
done

step "zantoperfevent --version"
version=$(dpkg-query -W -f='${Version}' zantoperfevent)
shown=$(zantoperfevent --version) || fail "zantoperfevent --version failed"
echo "$shown"
grep -qF "$version" <<<"$shown" || fail "--version shows '$shown', not the package's $version"

step "a C program with pkg-config --cflags --libs zantoperfevent, a CMake project"
scratch=$(mktemp -d)
# shellcheck disable=SC2046  # the flags are words
cc "$consumers/c_program/main.c" $(pkg-config --cflags --libs zantoperfevent) \
    -o "$scratch/c_program" || fail "the C program does not build against the packages"
"$scratch/c_program" || fail "the C program fails"
cmake -S "$consumers/cmake_project" -B "$scratch/cmake" -G Ninja >"$scratch/cmake.log" 2>&1 &&
    cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 ||
    { cat "$scratch/cmake.log" >&2; fail "the CMake project does not build against the packages"; }
"$scratch/cmake/consumer" >/dev/null && "$scratch/cmake/consumer_cxx" >/dev/null ||
    fail "the CMake project's programs fail"
rm -rf "$scratch"

step "bash-completion loads the completion on first use"
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    # The loader falls back to a minimal completion when it finds no file.
    loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion
                      _completion_loader zantoperfevent; complete -p zantoperfevent')
    [[ $loaded == *"-F _zantoperfevent "* ]] ||
        fail "bash-completion does not find the completion of zantoperfevent: $loaded"
fi

# The packages' files, and which of them are configuration.
files=$(mktemp)
conffiles=$(mktemp)
for package in "${packages[@]}"; do
    dpkg-query -L "$package" | while IFS= read -r path; do
        [[ -d $path ]] || echo "$path"
    done
    dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF { print $1 }' >>"$conffiles"
done | sort -u >"$files"
[[ -s $conffiles ]] || fail "no package ships a conffile; the sample configuration should be one"
grep -qx "$rule_file" "$conffiles" || fail "$rule_file is not a conffile"

units=$(grep -E '/systemd/system/[^/]+\.(service|socket)$' "$files" || true)
daemon_unit=$(dpkg-query -L zantoplatform-resource-monitor |
    grep -E '/systemd/system/[^/]+\.service$' | head -n 1 || true)
monitor_unit=$(dpkg-query -L zantoperfevent | grep -E '/systemd/system/[^/]+\.service$' || true)
[[ -n $daemon_unit ]] || fail "the service's package ships no service unit"
[[ -n $monitor_unit ]] || fail "the tool's package ships no unit for the monitor"
step "systemd-analyze verify" $units
# Warnings (an unknown key, a missing manual page) leave the status 0: any output fails.
# shellcheck disable=SC2086  # one path per word
verify=$(systemd-analyze verify $units 2>&1) && [[ -z $verify ]] ||
    fail "systemd-analyze verify found faults in the units:"$'\n'"$verify"

step "the resource-monitoring service, from its unit's ExecStart line"
exec_start=$(sed -n 's/^ExecStart=//p' "$daemon_unit" | head -n 1)
# The prefixes that only tell systemd how to treat the command.
exec_start=${exec_start#[-@:+!]}
for dir in $(sed -n 's/^RuntimeDirectory=//p' "$daemon_unit"); do
    mkdir -p "/run/$dir"
done
echo "$exec_start"
# shellcheck disable=SC2086  # the unit's command line, split into words as systemd does
setsid $exec_start </dev/null &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    zantoperfevent value system cpu >/dev/null 2>&1 && break
    kill -0 "$daemon" 2>/dev/null || fail "the service ended at once"
    sleep 0.1
done

step "zantoperfevent value internal root"
zantoperfevent value internal root || fail "value internal root failed"
step "zantoperfevent value system cpu (answered by the service)"
zantoperfevent value system cpu || fail "the packaged service does not answer"
step "zantoperfevent monitor --once"
zantoperfevent monitor --once || fail "monitor --once failed"

kill "$daemon"
wait "$daemon" 2>/dev/null || true
trap - EXIT

step "an upgrade keeps a changed rule file"
zantoperfevent rules add --type system --resource load5 --threshold 7 >/dev/null
apt_get install --reinstall --no-install-recommends "$debs"/zantoperfevent_*.deb
zantoperfevent rules get 0__2_0 >/dev/null || fail "the reinstall replaced the changed rule file"

step "apt-get remove leaves only configuration"
apt_get remove "${packages[@]}"
left=$(while IFS= read -r path; do
    [[ -e $path || -L $path ]] && ! grep -qxF "$path" "$conffiles" && echo "$path"
done <"$files" || true)
[[ -z $left ]] || fail "removal left files that are not configuration: $left"
grep -q '^\[0__2_0\]$' "$rule_file" || fail "removal dropped the changed rule file"

step "apt-get purge leaves nothing"
# apt no longer knows the removed local packages; dpkg purges what is left of them.
dpkg --purge "${packages[@]}" >/dev/null 2>&1 || fail "dpkg --purge failed"
left=$(while IFS= read -r path; do
    [[ -e $path || -L $path ]] && echo "$path"
done <"$files" || true)
[[ -z $left ]] || fail "purging left: $left"
[[ ! -e $rule_file.lock ]] || fail "purging left the rule file's lock $rule_file.lock"
for unit in $units; do
    if [[ -n $(find /etc/systemd -name "${unit##*/}") ]]; then
        fail "purging left the links of ${unit##*/} under /etc/systemd"
    fi
done
echo "package_install_check: passed"
