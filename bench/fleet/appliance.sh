#!/bin/bash
# One appliance of the fleet, run by fleet.py as the first process of fresh network, mount
# and IPC namespaces (unshare --net --mount --ipc --propagation private). It lays private
# file systems over /usr/zanto, /tmp, /run/zanto and /var/lib/zanto, takes the address
# that the harness gives it once its link is there, starts the resource-monitoring daemon,
# a small service in its own control groups and the monitor, writes their pids, and then
# stays as the keeper of the namespaces for at most BOUND seconds. /var/lib/zanto, where the
# monitor keeps its history and its outbox, is DIR/lib on the harness's disk rather than a
# tmpfs, so that the kernel can write its pages back and reclaim them.
#
#   appliance.sh NAME ADDRESS/PREFIX HUB_ADDRESS HUB_MAC DIR BOUND GROUP ROOT... -- MONITOR_ARG...
#
# GROUP is the service's control group, relative to each hierarchy's ROOT. DIR/../template
# holds the rule file and the LUNs' figures to lay down; DIR gets this appliance's pids
# (DIR/pids) and logs. The harness stops everything by those pids.
set -euo pipefail

name=$1 address=$2 hub=$3 hub_mac=$4 dir=$5 bound=$6 group=$7
shift 7
cgroups=()
while (($#)) && [[ $1 != -- ]]; do
    cgroups+=("$1/$group")
    shift
done
shift
monitor_args=("$@")
template=$dir/../template
build=${ZPE_FLEET_BUILD:?}

fail() {
    echo "appliance $name: $*" >&2
    echo "failed: $*" >"$dir/failed"
    exit 1
}

# Private file systems; /tmp is small so that the harness can fill it past a rule's
# threshold with a few megabytes. The monitor's history takes about 650 kB a rule: on a
# tmpfs, a thousand boxes would pin 13 GB that nothing can reclaim.
mount -t tmpfs -o mode=0755,size=16m "zpe-$name-zanto" /usr/zanto
mount -t tmpfs -o mode=1777,size=2m "zpe-$name-tmp" /tmp
mount -t tmpfs -o mode=0755,size=4m "zpe-$name-run" /run/zanto
mkdir -p -m 0755 "$dir/lib"
mount --bind "$dir/lib" /var/lib/zanto
install -D -m 0644 "$template/zantoperfevent.conf" /usr/zanto/etc/zantoperfevent.conf
mkdir -p /usr/zanto/etc/zantoservice.d
printf 'displayname=svc\ncgroup=%s\n' "$group" >/usr/zanto/etc/zantoservice.d/svc.cfg
install -D -m 0644 "$template/iscsitop.stats" /var/lib/zanto/iscsi/iscsitop.stats

# The link: the harness moves every box's eth0 in at once, when the last box's namespace
# exists, which takes a while for hundreds of boxes on a loaded machine.
for _ in $(seq 1200); do
    ip link show eth0 >/dev/null 2>&1 && break
    sleep 0.1
done
ip link show eth0 >/dev/null 2>&1 || fail "no link eth0 after 120 s"
echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
ip link set lo up
ip addr add "$address" dev eth0
ip link set eth0 up
# A static entry for the hub: hundreds of boxes asking for it at once are no test of ARP.
ip neigh replace "$hub" lladdr "$hub_mac" dev eth0 nud permanent

"$build/standins/resource_monitor/zanto-resmond" --pidfile /run/zanto/resource_monitor.pid \
    </dev/null >"$dir/daemon.log" 2>&1 || fail "the resource-monitoring daemon did not start"

# The service: holds a little memory and writes a little, once a second, for at most
# BOUND seconds. It joins its groups before it starts, so that all it does is counted.
setsid bash -c '
    bound=$1
    shift
    for group in "$@"; do echo $$ >"$group/cgroup.procs"; done
    held=$(head -c 2000000 /dev/zero | tr "\0" x)
    for ((i = 0; i < bound; i++)); do
        printf "%s\n" "$i ${#held}" >/var/lib/zanto/svc.state
        sleep 1
    done' service "$bound" "${cgroups[@]}" </dev/null >/dev/null 2>&1 &
service_pid=$!

setsid "$build/tools/cli/zantoperfevent" monitor "${monitor_args[@]}" \
    </dev/null >/dev/null 2>"$dir/monitor.log" &
monitor_pid=$!

printf 'keeper %s\ndaemon %s\nservice %s\nmonitor %s\n' "$$" \
    "$(cat /run/zanto/resource_monitor.pid)" "$service_pid" "$monitor_pid" >"$dir/pids.new"
mv "$dir/pids.new" "$dir/pids"
exec sleep "$bound"
