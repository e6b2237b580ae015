#!/bin/bash
# Installs the packages in DEBDIR with apt-get, which pulls their declared dependencies,
# and checks what an administrator relies on:
# - the tool runs and names the packaged version, and bash-completion finds its completion;
# - the development packages serve a C program through pkg-config alone and a CMake
#   project through find_package (the programs of tests/install/);
# - the installed units pass systemd-analyze verify, their manual pages present;
# - the resource-monitoring service, started by its unit's ExecStart line, serves the tool's
#   value and monitor commands;
# - the appliance's own rule file and service catalogue, there before the packages, stay as
#   they are through installation (with no terminal), upgrade, removal and purging; the
#   samples are examples only, never conffiles;
# - removal leaves none of the packages' files, and purging also takes the library's lock
#   files beside the rule file.
#
#   tests/packaging/package_install_check.sh DEBDIR
#
# Runs inside the private root (tests/private_root.sh): it changes the system's packages.
set -euo pipefail
debs=$(cd "${1:?usage: package_install_check.sh DEBDIR}" && pwd)
consumers=$(cd "$(dirname "$0")/../install" && pwd)
samples=$(cd "$(dirname "$0")/../../tools/first_run" && pwd)
packages=(libzantoperfevent1 libzantoperfevent-dev libzantoplatform1 libzantoplatform-dev
          zantoplatform-resource-monitor zantoperfevent)
rule_file=/usr/zanto/etc/zantoperfevent.conf
catalogue=/usr/zanto/etc/zantoservice.d/group_config.setting
lock_files=(/usr/zanto/etc/zantoperfevent.conf.lock /usr/zanto/etc/.zantoperfevent.conf.lock)

fail() {
    echo "package_install_check: $*" >&2
    exit 1
}
step() { echo "-- $*"; }

# Runs apt-get quietly, as a script would, with no terminal (no debconf frontend chosen, no
# controlling terminal, nothing on standard input), showing its output only when it fails.
apt_get() {
    local log
    log=$(mktemp)
    if ! setsid apt-get -q -y -o DPkg::Lock::Timeout=60 "$@" </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        fail "apt-get $* failed"
    fi
    rm -f "$log"
}

step "the appliance's own rule file and service catalogue, before the packages"
# Each differs from its sample, so that a sample laid over it shows.
sed 's/^\tthreshold=90$/\tthreshold=95/' "$samples/zantoperfevent.conf" |
    install -D -m 0644 /dev/stdin "$rule_file"
sed 's/demo/appliance/g' "$samples/zantoservice.d/group_config.setting" |
    install -D -m 0644 /dev/stdin "$catalogue"
kept=$(mktemp -d)
cp "$rule_file" "$catalogue" "$kept/"
# Byte for byte as before, and no sample beside them.
check_configuration() {
    cmp -s "$kept/group_config.setting" "$catalogue" || fail "$1 changed the service catalogue"
    if compgen -G "/usr/zanto/etc/zantoservice.d/demo-*" >/dev/null; then
        fail "$1 laid the demo services into the appliance's catalogue"
    fi
    cmp -s "$kept/zantoperfevent.conf" "$rule_file" || fail "$1 changed the rule file"
}

step "apt-get install ./*.deb, with no terminal"
apt_get install --no-install-recommends "$debs"/*.deb
check_configuration "the installation"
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
if grep -q '^/usr/zanto/' "$conffiles" "$files"; then
    fail "a package ships files under /usr/zanto, which are the appliance's own:"$'\n'"$(grep -h '^/usr/zanto/' "$conffiles" "$files")"
fi
for sample in zantoperfevent.conf zantoservice.d/group_config.setting texts/en/strings network.conf; do
    [[ -r /usr/share/doc/zantoperfevent/examples/$sample ]] || fail "the example $sample is missing"
done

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

step "an upgrade keeps the rule file as the rule store changed it"
zantoperfevent rules add --type system --resource load5 --threshold 7 >/dev/null
cp "$rule_file" "$kept/zantoperfevent.conf"
apt_get install --reinstall --no-install-recommends "$debs"/zantoperfevent_*.deb
check_configuration "the upgrade"

step "apt-get remove leaves none of the packages' files"
apt_get remove "${packages[@]}"
left=$(while IFS= read -r path; do
    [[ -e $path || -L $path ]] && echo "$path"
done <"$files" || true)
[[ -z $left ]] || fail "removal left files: $left"
check_configuration "the removal"

step "purging leaves nothing but the appliance's configuration"
# apt no longer knows the removed local packages; dpkg purges what is left of them.
dpkg --purge "${packages[@]}" >/dev/null 2>&1 || fail "dpkg --purge failed"
left=$(while IFS= read -r path; do
    [[ -e $path || -L $path ]] && echo "$path"
done <"$files" || true)
[[ -z $left ]] || fail "purging left: $left"
for lock in "${lock_files[@]}"; do
    [[ ! -e $lock ]] || fail "purging left the library's lock file $lock"
done
check_configuration "purging"
for unit in $units; do
    if [[ -n $(find /etc/systemd -name "${unit##*/}") ]]; then
        fail "purging left the links of ${unit##*/} under /etc/systemd"
    fi
done
echo "package_install_check: passed"
