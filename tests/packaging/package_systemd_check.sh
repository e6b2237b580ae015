#!/bin/bash
# The packages under a real systemd (tests/packaging/systemd_machine.sh): on a machine that
# already has the appliance's own rule file and service catalogue, installed without a
# terminal, then checked with systemctl and journalctl:
# - the configuration is left as it was, and no sample lands in it;
# - the service's socket is listening and the service starts on the first query, ready
#   once it says so; the monitor is neither enabled nor started by the installation;
# - the watchdog restarts a stopped service and a stopped monitor;
# - five reloads keep the monitor's MainPID;
# - the monitor's journal holds no tables;
# - a drop-in puts the monitor on the network, and systemd-analyze security scores both
#   units at most 3.5, the listening monitor too;
# - an upgrade leaves the enabled monitor running, on the new files;
# - removal stops every process and unloads every unit, and purging leaves no file behind
#   but the appliance's own configuration (runtime files under /run and /tmp aside).
#
#   tests/packaging/package_systemd_check.sh DEBDIR
#
# Exits 77, saying why, where the machine cannot be made. Runs in the private root.
set -euo pipefail
debs=$(cd "${1:?usage: package_systemd_check.sh DEBDIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
packages=(libzantoperfevent1 libzantoperfevent-dev libzantoplatform1 libzantoplatform-dev
          zantoplatform-resource-monitor zantoperfevent)
monitor=zantoperfevent-monitor.service
rrdcached=zantoperfevent-rrdcached.service
daemon=zanto-resmond.service
max_exposure=3.5

fail() {
    echo "package_systemd_check: $*" >&2
    if [[ -n ${machine_pid:-} ]]; then
        inside journalctl --no-pager -n 60 -o short-monotonic >&2 || true
    fi
    exit 1
}
step() { echo "-- $*"; }

# The files carried into the machine: the packages, and the appliance's own configuration,
# which differs from every sample.
shared=$(mktemp -d /var/tmp/zpe-machine-files.XXXXXX)
mkdir "$shared/debs" "$shared/appliance"
cp "$debs"/*.deb "$shared/debs/"
sed 's/^\tthreshold=90$/\tthreshold=95/' "$top/tools/first_run/zantoperfevent.conf" \
    >"$shared/appliance/zantoperfevent.conf"
sed 's/demo/appliance/g' "$top/tools/first_run/zantoservice.d/group_config.setting" \
    >"$shared/appliance/group_config.setting"

# shellcheck source=tests/packaging/systemd_machine.sh
source "$here/systemd_machine.sh"
status=0
machine_boot "$shared" || status=$?
if ((status != 0)); then
    rm -rf "$shared"
    exit "$status"
fi
trap 'machine_stop; rm -rf "$shared"' EXIT

# Runs a command in the machine quietly, showing its output only when it fails.
quietly() {
    local output
    if ! output=$(inside "$@" 2>&1); then
        echo "$output" >&2
        fail "$* failed"
    fi
}
property() { inside systemctl show -P "$2" "$1"; }
# The machine's paths of the packages whose files match the pattern.
debs_inside() {
    local deb
    for deb in "$shared"/debs/$1; do
        echo "/zpe-shared/debs/${deb##*/}"
    done
}
# Waits up to 30 s for a shell condition inside the machine.
wait_inside() {
    local what=$1 condition=$2
    for _ in $(seq 300); do
        inside sh -c "$condition" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "$what (not within 30 s)"
}
# The appliance's configuration is byte for byte what it was last (kept in /zpe-kept, out
# of the folders that are compared before and after).
check_configuration() {
    inside cmp -s /zpe-kept/zantoperfevent.conf /usr/zanto/etc/zantoperfevent.conf ||
        fail "$1 changed the appliance's rule file"
    inside cmp -s /zpe-kept/group_config.setting \
        /usr/zanto/etc/zantoservice.d/group_config.setting ||
        fail "$1 changed the appliance's service catalogue"
    if inside sh -c 'ls /usr/zanto/etc/zantoservice.d/ | grep -q "^demo-"'; then
        fail "$1 laid demo services into the appliance's catalogue"
    fi
}
# Everything on the machine's own file system that packages and services may leave, apart
# from the package manager's records, caches and logs, and what logind leaves when apt
# wakes it for its inhibitor lock.
list_files() {
    inside find /etc /usr /var /opt /srv -xdev \
        -path /var/lib/dpkg -prune -o -path /var/lib/apt -prune -o -path /var/cache -prune -o \
        -path /var/log -prune -o -path /var/lib/systemd/linger -prune -o \
        -path '/var/tmp/systemd-private-*-systemd-logind.service-*' -prune -o -print | sort
}
processes() { inside ps -e -o comm= | grep -E '^(zantoperfevent|zanto-resmond)' || true; }
exposure() {
    inside systemd-analyze security --no-pager "$1" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
check_exposure() {
    local unit=$1 score
    score=$(exposure "$unit")
    echo "$unit: exposure $score${2:+ ($2)}"
    [[ -n $score ]] || fail "systemd-analyze security gave no score for $unit"
    awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }' ||
        fail "$unit scores $score${2:+ ($2)}, above $max_exposure"
}

step "the appliance's own configuration, before the packages"
inside install -D -m 0644 /zpe-shared/appliance/zantoperfevent.conf /usr/zanto/etc/zantoperfevent.conf
inside install -D -m 0644 /zpe-shared/appliance/group_config.setting \
    /usr/zanto/etc/zantoservice.d/group_config.setting
inside cp -r /zpe-shared/appliance /zpe-kept
before=$(mktemp)
list_files >"$before"

step "apt-get install ./*.deb, with no terminal"
# shellcheck disable=SC2046 # one path a word
quietly setsid apt-get install -y -q --no-install-recommends $(debs_inside '*.deb') </dev/null
check_configuration "the installation"
inside test -r /usr/share/doc/zantoperfevent/examples/zantoservice.d/group_config.setting ||
    fail "the samples are not among the examples"

step "readiness and socket activation of $daemon"
[[ $(property zanto-resmond.socket ActiveState) == active ]] || fail "zanto-resmond.socket is not listening"
quietly systemctl stop "$daemon"
[[ $(property "$daemon" ActiveState) == inactive ]] || fail "$daemon did not stop"
quietly zantoperfevent value system cpu
[[ $(property "$daemon" ActiveState) == active ]] || fail "the first query did not start $daemon"
[[ $(property "$daemon" StatusText) == "serving on "* ]] ||
    fail "$daemon is active without having said that it serves"
user=$(inside ps -o user= -p "$(property "$daemon" MainPID)")
[[ $user != root ]] || fail "$daemon runs as root"

step "$monitor: installed, neither enabled nor started"
[[ $(inside systemctl is-enabled "$monitor" || true) == disabled ]] || fail "the installation enabled $monitor"
[[ $(property "$monitor" ActiveState) == inactive ]] || fail "the installation started $monitor"
quietly zantoperfevent rules add --type system --resource load5 --threshold 7
# Reached at the first check: /tmp is in use, if only by a little.
quietly zantoperfevent rules add --type internal --resource tmp --level 1 --threshold 0 \
    --max-retry 1 --min-check 1
inside cp /usr/zanto/etc/zantoperfevent.conf /zpe-kept/
quietly systemctl enable --now "$monitor"
[[ $(property "$monitor" ActiveState) == active ]] || fail "$monitor is not active once started"

step "the watchdog restarts a stopped $daemon and a stopped monitor"
for unit in "$daemon" "$monitor"; do
    inside mkdir -p "/etc/systemd/system/$unit.d"
    printf '[Service]\nWatchdogSec=3s\n' | inside tee "/etc/systemd/system/$unit.d/zz-watchdog.conf" >/dev/null
done
quietly systemctl daemon-reload
quietly systemctl restart "$daemon" "$monitor"
declare -A stopped
for unit in "$daemon" "$monitor"; do
    stopped[$unit]=$(property "$unit" MainPID)
    quietly kill -STOP "${stopped[$unit]}"
done
for unit in "$daemon" "$monitor"; do
    wait_inside "the watchdog did not restart $unit" \
        "[ \"\$(systemctl show -P NRestarts $unit)\" -ge 1 ] &&
         [ \"\$(systemctl show -P MainPID $unit)\" != ${stopped[$unit]} ] &&
         [ \"\$(systemctl show -P ActiveState $unit)\" = active ]"
done
for unit in "$daemon" "$monitor"; do
    wait_inside "the journal says nothing of $unit's watchdog" \
        "journalctl -u $unit -o cat | grep -q 'Watchdog timeout'"
done
inside rm -r "/etc/systemd/system/$daemon.d" "/etc/systemd/system/$monitor.d"
quietly systemctl daemon-reload
quietly systemctl restart "$monitor"

step "five reloads keep the monitor's MainPID"
pid=$(property "$monitor" MainPID)
for _ in 1 2 3 4 5; do
    quietly systemctl reload "$monitor"
    [[ $(property "$monitor" MainPID) == "$pid" ]] || fail "a reload replaced the monitor's process"
    [[ $(property "$monitor" ActiveState) == active ]] || fail "the monitor is not active after a reload"
done

step "the monitor's journal holds events, each with its fields, and no tables"
wait_inside "the journal holds no event of the reached rule 4__9_1" \
    "journalctl -u $monitor -o export ZPE_EVENT=reached ZPE_RULE=4__9_1 |
     grep -q '^MESSAGE_ID=4925421c3ed74bd4ab304581dcc5e9f1\$'"
inside journalctl -u "$monitor" -o export ZPE_EVENT=reached ZPE_RULE=4__9_1 | grep -qx 'PRIORITY=4' ||
    fail "the reached event of a level-1 rule has not the priority warning (4)"
if inside journalctl -u "$monitor" -o cat | grep -E '^RULE +(OBJECT|TYPE) '; then
    fail "the monitor writes its table to the journal"
fi
inside test -d /var/lib/zanto/monitor/history || fail "the monitor keeps no history under its sandbox"

step "the history goes through $rrdcached, started before the monitor"
[[ $(property "$rrdcached" ActiveState) == active ]] || fail "$rrdcached is not active with the monitor"
wait_inside "no database in the history folder" \
    'ls /var/lib/zanto/monitor/history | grep -q "\.rrd$"'
inside test -S /run/zanto/rrdcached/rrdcached.sock || fail "$rrdcached has no socket under /run/zanto"
inside sh -c 'ls /var/lib/zanto/rrdcached/journal | grep -q "^rrd.journal"' ||
    fail "$rrdcached keeps no journal under /var/lib/zanto"
rule=$(inside sh -c 'ls /var/lib/zanto/monitor/history | grep "\.rrd$" | head -n 1 | sed "s/\.rrd$//"')
quietly zantoperfevent history "$rule" --since 10m --format csv
# A SIGKILL of rrdcached: systemd starts it again, it replays its journal, and the monitor
# goes on writing through it.
inside systemctl kill -s KILL "$rrdcached"
wait_inside "$rrdcached did not come back after a SIGKILL" \
    "systemctl is-active -q $rrdcached && test -S /run/zanto/rrdcached/rrdcached.sock"
wait_inside "the monitor did not write through the new $rrdcached" \
    "zantoperfevent history $rule --since 2m --format csv | grep -q '^[0-9]*,[0-9]'"

step "systemd-analyze security: at most $max_exposure"
check_exposure "$daemon"
check_exposure "$monitor"
check_exposure "$rrdcached"

step "the monitor on the network through a drop-in"
inside mkdir -p "/etc/systemd/system/$monitor.d"
# The example as it ships, with loopback for the appliance's and Alertmanager's addresses.
inside sed -e 's|--listen [0-9.]*:|--listen 127.0.0.1:|' -e 's|--alertmanager http://[0-9.]*:|--alertmanager http://127.0.0.1:|' \
    /usr/share/doc/zantoperfevent/examples/network.conf |
    inside tee "/etc/systemd/system/$monitor.d/network.conf" >/dev/null
quietly systemctl daemon-reload
quietly systemctl restart "$monitor"
wait_inside "the listening monitor serves no exposition" \
    "curl -sf http://127.0.0.1:9464/metrics | grep -q '^zantoperfevent_'"
check_exposure "$monitor" "listening"
inside rm -r "/etc/systemd/system/$monitor.d"
quietly systemctl daemon-reload
quietly systemctl restart "$monitor"

step "an upgrade leaves the enabled monitor running"
pid=$(property "$monitor" MainPID)
# shellcheck disable=SC2046 # one path a word
quietly setsid apt-get install -y -q --reinstall --no-install-recommends \
    $(debs_inside 'zantoperfevent_*.deb') $(debs_inside 'zantoplatform-resource-monitor_*.deb') </dev/null
[[ $(property "$monitor" ActiveState) == active ]] || fail "the upgrade left the enabled monitor $(property "$monitor" ActiveState)"
[[ $(property "$monitor" MainPID) != "$pid" ]] || fail "the upgrade did not restart the monitor on the new files"
[[ $(property zanto-resmond.socket ActiveState) == active ]] || fail "the upgrade stopped zanto-resmond.socket"
check_configuration "the upgrade"

step "apt-get remove stops every process and every unit"
quietly setsid apt-get remove -y -q "${packages[@]}" </dev/null
left=$(processes)
[[ -z $left ]] || fail "processes run on after removal: $left"
left=$(inside systemctl list-units --plain --no-legend --state=active,activating,reloading,deactivating 'zanto*')
[[ -z $left ]] || fail "units are still active after removal: $left"
check_configuration "the removal"

step "dpkg --purge leaves no file behind but the appliance's configuration"
quietly dpkg --purge "${packages[@]}"
after=$(mktemp)
list_files >"$after"
left=$(diff "$before" "$after" || true)
[[ -z $left ]] || fail "purging left the machine's files changed:"$'\n'"$left"
check_configuration "purging"
left=$(processes)
[[ -z $left ]] || fail "processes run on after purging: $left"
left=$(inside systemctl list-units --all --plain --no-legend 'zanto*')
[[ -z $left ]] || fail "units are still loaded after purging: $left"
rm -f "$before" "$after"
echo "package_systemd_check: passed"
