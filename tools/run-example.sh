#!/bin/bash
# The first run: on a Debian 12 machine, as root, installs what is missing, builds and
# installs the library and its tools, lays down a sample configuration under /usr/zanto
# (never overwriting a file that exists), starts two small sample services in control
# groups of their own and the resource-monitoring daemon, and shows one round of the
# reference monitor with real measured values. Everything that it started is stopped
# again on the way out, also after a failure or Ctrl-C.
#
#   bash tools/run-example.sh
#   bash tools/run-example.sh --keep-page   leave the services and a monitor with its page
#                                           running (the page on 127.0.0.1:9464, or
#                                           $ZPE_PAGE_PORT)
#   bash tools/run-example.sh --stop        stop what a --keep-page run left running
set -euo pipefail

keep_page=""
stopping=""
case ${1:-} in
    --keep-page) keep_page=yes ;;
    --stop) stopping=yes ;;
    "") ;;
    *)
        echo "usage: run-example.sh [--keep-page | --stop]" >&2
        exit 2
        ;;
esac
page_port=${ZPE_PAGE_PORT:-9464}
# What a --keep-page run left running, for --stop.
kept_state=/run/zanto/run-example.state

top=$(cd "$(dirname "$0")/.." && pwd)
samples=$top/tools/first_run
build=$top/build-example
cgroot=/sys/fs/cgroup
groups=(zantoperfevent-demo/web zantoperfevent-demo/indexer)
pidfile=/run/zanto/resource_monitor.pid
socket=/run/zanto/resource_monitor.sock

say() { printf '\n== %s\n' "$*"; }

if [[ $(id -u) -ne 0 ]]; then
    echo "run-example.sh: needs root (it installs packages and creates control groups)" >&2
    exit 1
fi

if [[ -z $stopping ]]; then
    say "installing what is missing"
    bash "$top/tools/deps.sh"

    say "building and installing the library and the tools"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DZPE_BUILD_TESTS=OFF -DZPE_BUILD_BENCH=OFF >/dev/null
    ninja -C "$build"
    cmake --install "$build" >/dev/null
    ldconfig
fi
tool=$(command -v zantoperfevent)
daemon=$(command -v zanto-resmond || echo /usr/local/sbin/zanto-resmond)

# Scratch files live in a folder of this run's own, mode 0700 (on a disk, not a tmpfs,
# so that the indexer's writes count as disk I/O): a fixed name in a shared
# folder such as /var/tmp could be a link or a FIFO that another user planted there.
[[ -n $stopping ]] || scratch=$(mktemp -d /var/tmp/zantoperfevent-example.XXXXXXXX)

# What this run started, for the cleanup.
workload_pids=()
created_dirs=()
started_daemon=""
created_segment=""
monitor_pid=""

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    for pid in "${workload_pids[@]}"; do
        # Each workload leads a process group of its own: stop the loop and its children.
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    for pid in "${workload_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [[ -n $monitor_pid ]]; then
        kill -TERM "$monitor_pid" 2>/dev/null || true
        while kill -0 "$monitor_pid" 2>/dev/null; do sleep 0.1; done
    fi
    if [[ -n $started_daemon ]]; then
        kill -TERM "$started_daemon" 2>/dev/null || true
        while kill -0 "$started_daemon" 2>/dev/null; do sleep 0.1; done
    fi
    if [[ -n $created_segment ]]; then
        "$tool" reached destroy >/dev/null || true
    fi
    # Deepest first; a group can go once its processes have.
    for ((i = ${#created_dirs[@]} - 1; i >= 0; i--)); do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            rmdir "${created_dirs[i]}" 2>/dev/null && break
            sleep 0.2
        done
    done
    rm -rf -- "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -n $stopping ]]; then
    if [[ ! -f $kept_state ]]; then
        echo "run-example.sh: nothing to stop ($kept_state is missing)" >&2
        exit 1
    fi
    # shellcheck source=/dev/null
    source "$kept_state"
    rm -f "$kept_state"
    say "stopping the monitor, the sample services and the resource-monitoring daemon"
    exit 0
fi

# Copies a sample file into place unless the target exists.
lay_down() {
    local source=$1 target=$2
    if [[ -e $target ]]; then
        echo "keeping $target"
    else
        install -D -m 0644 "$source" "$target"
        echo "laid down $target"
    fi
}

say "laying down the sample configuration under /usr/zanto"
lay_down "$samples/zantoperfevent.conf" /usr/zanto/etc/zantoperfevent.conf
for file in "$samples"/zantoservice.d/*; do
    lay_down "$file" "/usr/zanto/etc/zantoservice.d/$(basename "$file")"
done
for file in "$samples"/texts/*/*; do
    lang=$(basename "$(dirname "$file")")
    lay_down "$file" "/usr/zanto/zantoman/webman/texts/$lang/$(basename "$file")"
done

say "starting the sample services in their control groups"
# Where each controller lives, as the library finds it: a version-1 hierarchy of its own
# under $cgroot, or else the unified (version-2) hierarchy at $cgroot or $cgroot/unified.
# A hybrid host takes each from wherever it is.
unified=""
for dir in "$cgroot" "$cgroot/unified"; do
    if [[ -d $dir && $(stat -f -c %T "$dir") == cgroup2fs ]]; then
        unified=$dir
        break
    fi
done
places=()
for controller in cpuacct memory; do
    if [[ -d $cgroot/$controller && $(stat -f -c %T "$cgroot/$controller") != cgroup2fs ]]; then
        place=$cgroot/$controller
    elif [[ -n $unified ]]; then
        place=$unified
    else
        echo "run-example.sh: $controller is in no control-group hierarchy under $cgroot" >&2
        exit 1
    fi
    [[ " ${places[*]} " == *" $place "* ]] || places+=("$place")
done
for place in "${places[@]}"; do
    for group in "${groups[@]}"; do
        dir=$place
        IFS=/ read -ra parts <<<"$group"
        for part in "${parts[@]}"; do
            # On version 2 a group's memory.stat exists only where its parent hands the
            # memory controller down.
            if [[ $place == "$unified" ]] && grep -qw memory "$dir/cgroup.controllers"; then
                echo +memory >"$dir/cgroup.subtree_control" 2>/dev/null || true
            fi
            dir=$dir/$part
            if [[ ! -d $dir ]]; then
                mkdir "$dir"
                created_dirs+=("$dir")
            fi
        done
    done
done

# Starts a workload inside a group: the shell joins the group in every hierarchy first,
# so that everything it runs is counted there.
start_workload() {
    local group=$1 script=$2
    setsid bash -c '
        group=$1 script=$2 scratch=$3
        shift 3
        for place in "$@"; do echo $$ >"$place/$group/cgroup.procs"; done
        eval "$script"' workload "$group" "$script" "$scratch" "${places[@]}" \
        </dev/null >/dev/null 2>&1 &
    workload_pids+=("$!")
    echo "started $group (pid $!)"
}
# The web service: bursts of hashing, with a few megabytes held in memory.
start_workload zantoperfevent-demo/web '
    held=$(head -c 8000000 /dev/zero | tr "\0" x)
    while :; do sha256sum /usr/bin/* >/dev/null 2>&1; sleep 0.2; done'
# The indexer: rewrites a file on disk over and over. The shell writes it itself, so the
# writes belong to one long-lived process, which is what a service's I/O rate counts.
start_workload zantoperfevent-demo/indexer '
    block=$(printf "%*s" 1048576 "")
    while :; do
        for _ in 1 2 3 4 5 6 7 8; do printf "%s" "$block"; done >"$scratch/indexer.dat"
        sleep 0.2
    done'

say "starting the resource-monitoring daemon"
if [[ -S $socket ]] && [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "already running (pid $(cat "$pidfile"))"
else
    rm -f "$pidfile"
    "$daemon" --pidfile "$pidfile"
    for _ in $(seq 100); do
        [[ -s $pidfile ]] && break
        sleep 0.1
    done
    if [[ ! -s $pidfile ]]; then
        echo "run-example.sh: the resource-monitoring daemon did not start" >&2
        exit 1
    fi
    started_daemon=$(cat "$pidfile")
    echo "started (pid $started_daemon)"
fi
# The daemon reports CPU and disk figures as rates over its sampling interval.
sleep 2

if ! "$tool" reached query zantoperfevent.none >/dev/null 2>&1; then
    created_segment=yes
fi

say "the service catalogue"
"$tool" services

say "one round of the reference monitor: zantoperfevent monitor --once"
"$tool" monitor --once

say "the rule-reached state"
"$tool" reached list

if [[ -z $keep_page ]]; then
    say "done; stopping what this run started"
    echo "(to keep it all running with the monitor's page: bash $0 --keep-page)"
    exit 0
fi

say "keeping the services running, with the monitor and its page"
mkdir -p /run/zanto
setsid "$tool" monitor --listen "127.0.0.1:$page_port" --textfile-dir "$scratch" \
    </dev/null >/dev/null 2>"$scratch/monitor.log" &
monitor_pid=$!
for _ in $(seq 50); do
    grep -q "serving" "$scratch/monitor.log" 2>/dev/null && break
    kill -0 "$monitor_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q "serving" "$scratch/monitor.log"; then
    cat "$scratch/monitor.log" >&2
    echo "run-example.sh: the monitor did not start its page (ZPE_PAGE_PORT picks another port)" >&2
    exit 1
fi
declare -p workload_pids created_dirs started_daemon created_segment monitor_pid scratch \
    >"$kept_state"
trap - EXIT INT TERM
echo "the page:    http://127.0.0.1:$page_port/"
echo "metrics:     http://127.0.0.1:$page_port/metrics (and $scratch/zantoperfevent.prom)"
echo "the monitor: pid $monitor_pid, log $scratch/monitor.log"
echo "stop it all: bash $top/tools/run-example.sh --stop"
