#!/bin/bash
# The first run: on a Debian 12 machine, as root, installs what is missing, builds the
# library and its tools and installs them into a prefix inside the checkout
# (build-example/prefix), lays down a sample configuration under /usr/zanto (never
# overwriting a file that exists), starts two small sample services in control groups of
# their own and the resource-monitoring daemon, and shows one round of the reference
# monitor with real measured values, all from that prefix. Everything that it started is
# stopped again on the way out, also after a failure or Ctrl-C.
#
#   bash tools/run-example.sh
#   bash tools/run-example.sh --keep-page   leave the services and a monitor with its page
#                                           running (the page on 127.0.0.1:9464, or
#                                           $ZPE_PAGE_PORT)
#   bash tools/run-example.sh --stop        stop what a --keep-page run left running
#   bash tools/run-example.sh --install     the same, installed into /usr/local and run
#                                           from there (with --keep-page too)
#   bash tools/run-example.sh --uninstall   remove exactly what --install installed
set -euo pipefail

usage="usage: run-example.sh [--install] [--keep-page] | --stop | --uninstall"
keep_page=""
stopping=""
system_wide=""
uninstalling=""
for argument in "$@"; do
    case $argument in
        --keep-page) keep_page=yes ;;
        --install) system_wide=yes ;;
        --stop) stopping=yes ;;
        --uninstall) uninstalling=yes ;;
        *)
            echo "$usage" >&2
            exit 2
            ;;
    esac
done
if [[ -n $stopping$uninstalling && $# -ne 1 ]]; then
    echo "$usage" >&2
    exit 2
fi
page_port=${ZPE_PAGE_PORT:-9464}
# What a --keep-page run left running, for --stop.
kept_state=/run/zanto/run-example.state

top=$(cd "$(dirname "$0")/.." && pwd)
samples=$top/tools/first_run
# A build of its own for each prefix, since the prefix is built into the programs (the
# tool's path in the monitor's unit, the run path to the library).
if [[ -n $system_wide$uninstalling ]]; then
    build=$top/build-example-usrlocal
    prefix=/usr/local
else
    build=$top/build-example
    prefix=$build/prefix
fi
# CMake's record of every file that the install wrote, and the folders that it made.
manifest=$build/install_manifest.txt
made_dirs=$build/install_made_dirs.txt
cgroot=/sys/fs/cgroup
groups=(zantoperfevent-demo/web zantoperfevent-demo/indexer)
pidfile=/run/zanto/resource_monitor.pid
socket=/run/zanto/resource_monitor.sock

say() { printf '\n== %s\n' "$*"; }

if [[ $(id -u) -ne 0 ]]; then
    echo "run-example.sh: needs root (it installs packages and creates control groups)" >&2
    exit 1
fi

# The start time of a process, field 22 of /proc/PID/stat, in clock ticks since boot:
# with its pid, it names one process, never a later one that got the same pid. The name in
# field 2 may hold blanks and parentheses, so the fields are counted after its last ')'.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    read -ra fields <<<"$stat"
    echo "${fields[19]}"
}
# Whether PID is still the process that started at START.
still_ours() {
    [[ -n $1 && -n $2 && $(start_time "$1") == "$2" ]]
}

if [[ -n $uninstalling ]]; then
    if [[ ! -f $manifest ]]; then
        echo "run-example.sh: nothing to uninstall ($manifest is missing)" >&2
        exit 1
    fi
    say "removing what --install installed into $prefix"
    # CMake ends the manifest's last line without a line break.
    while IFS= read -r path || [[ -n $path ]]; do
        if [[ -z $path ]]; then
            continue
        elif [[ $path != "$prefix"/* ]]; then
            echo "run-example.sh: leaving $path, which is outside $prefix" >&2
        elif [[ -f $path || -L $path ]]; then
            rm -f -- "$path"
            echo "removed $path"
        fi
    done <"$manifest"
    # The folders that the install made, deepest first, if nothing else came into them.
    if [[ -f $made_dirs ]]; then
        sort -r "$made_dirs" | while IFS= read -r dir; do
            [[ $dir == "$prefix"/* ]] && rmdir -- "$dir" 2>/dev/null && echo "removed $dir/"
        done || true
    fi
    rm -f "$manifest" "$made_dirs"
    ldconfig
    exit 0
fi

if [[ -z $stopping ]]; then
    say "installing what is missing"
    bash "$top/tools/deps.sh"

    say "building the library and the tools, and installing them into $prefix"
    # The programs find the library in the prefix; /usr/local/lib is in the loader's path.
    rpath=()
    [[ -n $system_wide ]] || rpath=(-DCMAKE_INSTALL_RPATH="$prefix/lib")
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${rpath[@]}" \
        -DZPE_BUILD_TESTS=OFF -DZPE_BUILD_BENCH=OFF >/dev/null
    ninja -C "$build"
    if [[ -n $system_wide ]]; then
        # The folders that exist before, so that --uninstall removes only those it made.
        existing=$(mktemp)
        find "$prefix" -type d 2>/dev/null | sort >"$existing"
        cmake --install "$build" >/dev/null
        {
            find "$prefix" -type d | sort | comm -13 "$existing" -
            [[ ! -f $made_dirs ]] || cat "$made_dirs"
        } | sort -u >"$made_dirs.new"
        mv "$made_dirs.new" "$made_dirs"
        rm -f "$existing"
        ldconfig
        echo "installed into $prefix; bash $top/tools/run-example.sh --uninstall removes it"
    else
        cmake --install "$build" >/dev/null
    fi
fi
tool=$prefix/bin/zantoperfevent
daemon=$prefix/sbin/zanto-resmond

# Scratch files live in a folder of this run's own, mode 0700 (on a disk, not a tmpfs,
# so that the indexer's writes count as disk I/O): a fixed name in a shared
# folder such as /var/tmp could be a link or a FIFO that another user planted there.
[[ -n $stopping ]] || scratch=$(mktemp -d /var/tmp/zantoperfevent-example.XXXXXXXX)

# What this run started, for the cleanup: each process by its pid and its start time.
workload_pids=()
workload_starts=()
created_dirs=()
started_daemon=""
daemon_start=""
created_segment=""
monitor_pid=""
monitor_start=""

# Stops one process that this run started, unless its pid now names another process (a
# --stop long after the run, once the process had ended and its pid was reused).
stop_process() {
    local pid=$1 start=$2 name=$3
    if ! still_ours "$pid" "$start"; then
        echo "$name (pid $pid) has ended already"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    while still_ours "$pid" "$start"; do sleep 0.1; done
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    for i in "${!workload_pids[@]}"; do
        # Each workload leads a process group of its own: stop the loop and its children.
        if still_ours "${workload_pids[i]}" "${workload_starts[i]}"; then
            kill -TERM -- "-${workload_pids[i]}" 2>/dev/null || true
        else
            echo "the workload (pid ${workload_pids[i]}) has ended already"
        fi
    done
    for i in "${!workload_pids[@]}"; do
        wait "${workload_pids[i]}" 2>/dev/null || true
        while still_ours "${workload_pids[i]}" "${workload_starts[i]}"; do sleep 0.1; done
    done
    if [[ -n $monitor_pid ]]; then
        stop_process "$monitor_pid" "$monitor_start" "the monitor"
    fi
    if [[ -n $started_daemon ]]; then
        stop_process "$started_daemon" "$daemon_start" "the resource-monitoring daemon"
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
    workload_starts+=("$(start_time "$!")")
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
    daemon_start=$(start_time "$started_daemon")
    echo "started (pid $started_daemon)"
fi
# The daemon reports CPU and disk figures as rates over its sampling interval.
sleep 2

if ! "$tool" reached query zantoperfevent.none >/dev/null 2>&1; then
    created_segment=yes
fi

say "the tool: $tool"
"$tool" --version

say "the service catalogue"
"$tool" services

say "one round of the reference monitor: zantoperfevent monitor --once"
"$tool" monitor --once

say "the rule-reached state"
"$tool" reached list

# Where the tool is and what to try next, the last thing a first run says.
next_steps() {
    say "what to try next"
    echo "the tool:      $tool"
    if [[ -n $keep_page ]]; then
        echo "the page:      http://127.0.0.1:$page_port/"
    else
        echo "the page:      bash $0 --keep-page, then http://127.0.0.1:$page_port/"
    fi
    echo "a rule:        $tool rules add --type system --resource memory --level 1 --threshold 90"
    echo "its events:    $tool events          (those of a monitor that runs with --listen)"
    echo "its history:   $tool history 0__4_0  (what a running monitor kept of the rule)"
    echo "every command: $tool --help, and 'man zantoperfevent'"
}

if [[ -z $keep_page ]]; then
    say "done; stopping what this run started"
    next_steps
    exit 0
fi

say "keeping the services running, with the monitor and its page"
mkdir -p /run/zanto
setsid "$tool" monitor --listen "127.0.0.1:$page_port" --textfile-dir "$scratch" \
    </dev/null >/dev/null 2>"$scratch/monitor.log" &
monitor_pid=$!
monitor_start=$(start_time "$monitor_pid")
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
declare -p workload_pids workload_starts created_dirs started_daemon daemon_start \
    created_segment monitor_pid monitor_start scratch tool >"$kept_state"
trap - EXIT INT TERM
echo "metrics:       http://127.0.0.1:$page_port/metrics (and $scratch/zantoperfevent.prom)"
echo "the monitor:   pid $monitor_pid, log $scratch/monitor.log"
echo "stop it all:   bash $top/tools/run-example.sh --stop"
next_steps
