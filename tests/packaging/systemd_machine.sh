#!/bin/bash
# A throwaway machine with a real systemd: PID 1 in new PID, mount, IPC, UTS, network and
# control-group namespaces, over an overlay of / whose upper layer is a tmpfs, with a
# cgroup2 mount of a control group of its own. What it writes, starts and listens on
# vanishes with it; the host's files, processes, segments and network are never touched.
#
# Sourced by a test, which then calls:
#   machine_boot DIR   boot it (DIR, bound read-only at /zpe-shared inside, carries files
#                      in); sets machine_pid, the host's id of its systemd. Returns 77,
#                      saying why, where the namespaces or the mounts cannot be made.
#   inside CMD...      run CMD in the machine, as root, through nsenter
#   machine_stop       power it off and remove its control group (also on exit)
#
# The machine boots to a target of its own, basic.target and nothing more, so that the
# host's enabled services (databases, timers) stay down.

machine_pid=""
machine_cgroup=""
machine_log=""
machine_launcher=""
machine_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The inner stage: PID 1 of the new namespaces, which lays out the root and becomes systemd.
if [[ "${ZPE_MACHINE_STAGE:-}" == inner ]]; then
    set -euo pipefail
    unset ZPE_MACHINE_STAGE
    shared=$1
    scratch=/mnt
    mount -t tmpfs -o mode=0755 zpe-machine "$scratch"
    mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
    mount -t overlay zpe-machine-root \
        -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
    root=$scratch/root
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    # The control-group namespace's root is the group made for this machine.
    mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
    mount -t tmpfs -o mode=0755,nosuid zpe-dev "$root/dev"
    for node in null zero full random urandom tty; do
        touch "$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 zpe-tmp "$root/tmp"
    mount -t tmpfs -o mode=0755 zpe-run "$root/run"
    mkdir "$root/zpe-shared"
    mount --bind -o ro "$shared" "$root/zpe-shared"
    cat >"$root/etc/systemd/system/zpe-machine.target" <<'EOF'
[Unit]
Description=The test machine: the basic system and nothing more
Requires=basic.target
After=basic.target
AllowIsolate=yes
EOF
    ln -sf /dev/null "$root/etc/systemd/system/timers.target"
    # A machine that is booted starts its services: a container image's policy-rc.d, which
    # forbids maintainer scripts to, goes, and so does apt's hook that would start
    # PackageKit on every apt-get run.
    rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/apt/apt.conf.d/20packagekit"
    echo zpe-machine >"$root/etc/hostname"
    hostname zpe-machine
    cd "$root"
    pivot_root . .
    umount -l .
    export container=zpe-machine
    exec /lib/systemd/systemd --unit=zpe-machine.target </dev/null >/dev/null 2>&1
fi

# --root and --wd: the machine's root is its systemd's, which pivot_root made; a mount
# namespace that began in a chroot (the private root) keeps its first root as the one that
# nsenter would enter otherwise.
inside() {
    nsenter --target "$machine_pid" --mount --pid --net --ipc --uts --cgroup --root --wd -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= \
        SYSTEMD_COLORS=0 "$@"
}

# Says why the machine cannot be made, and returns 77 (skipped).
machine_unavailable() {
    echo "systemd machine: skipped, $*"
    return 77
}

machine_boot() {
    local shared=$1 cgroup_root="" launcher
    [[ $(id -u) -eq 0 ]] || { machine_unavailable "needs root"; return; }
    [[ -x /lib/systemd/systemd ]] || { machine_unavailable "/lib/systemd/systemd is missing"; return; }
    for dir in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        if [[ -d $dir && $(stat -f -c %T "$dir") == cgroup2fs ]]; then
            cgroup_root=$dir
            break
        fi
    done
    [[ -n $cgroup_root ]] || { machine_unavailable "no cgroup2 hierarchy under /sys/fs/cgroup"; return; }
    if ! unshare --pid --mount --ipc --uts --net --cgroup --fork true 2>/dev/null; then
        machine_unavailable "new PID, mount, IPC, UTS, network and cgroup namespaces cannot be made"
        return
    fi
    machine_cgroup=$(mktemp -u "$cgroup_root/zpe-machine.XXXXXX")
    # What the launcher says before it becomes systemd, for the reason of a failed boot.
    machine_log=$(mktemp)
    mkdir "$machine_cgroup" || { machine_unavailable "cannot make a control group under $cgroup_root"; return; }
    trap machine_stop EXIT
    # The launcher joins the group first, so that the namespace's root is that group.
    (
        echo "$BASHPID" >"$machine_cgroup/cgroup.procs"
        exec env ZPE_MACHINE_STAGE=inner unshare --pid --mount --ipc --uts --net --cgroup \
            --fork --propagation private -- bash "$machine_here/systemd_machine.sh" "$shared"
    ) </dev/null >/dev/null 2>"$machine_log" &
    launcher=$!
    machine_launcher=$launcher
    for _ in $(seq 100); do
        machine_pid=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
        machine_pid=${machine_pid%% *}
        [[ -n $machine_pid && $(cat "/proc/$machine_pid/comm" 2>/dev/null) == systemd ]] && break
        machine_pid=""
        kill -0 "$launcher" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -z $machine_pid ]]; then
        machine_unavailable "the machine's systemd did not start: $(tail -n 3 "$machine_log")"
        return
    fi
    # systemctl takes a machine for one without systemd until the manager has made
    # /run/systemd/system, and reaches the manager once its private socket is there.
    for _ in $(seq 100); do
        inside test -d /run/systemd/system -a -S /run/systemd/private && break
        sleep 0.1
    done
    local state
    state=$(inside timeout 120 systemctl is-system-running --wait 2>&1 || true)
    echo "systemd machine: booted (systemd pid $machine_pid on the host), $state"
    if [[ $state != running ]]; then
        inside systemctl --failed --no-pager >&2 || true
        return 1
    fi
}

machine_stop() {
    if [[ -n $machine_pid ]] && kill -0 "$machine_pid" 2>/dev/null; then
        # SIGRTMIN+4 asks systemd to power off: its services stop, then it exits.
        kill -s SIGRTMIN+4 "$machine_pid" 2>/dev/null || true
        for _ in $(seq 150); do
            kill -0 "$machine_pid" 2>/dev/null || break
            sleep 0.2
        done
        # Its end ends every process of its PID namespace.
        kill -KILL "$machine_pid" 2>/dev/null || true
    fi
    if [[ -n $machine_launcher ]]; then
        wait "$machine_launcher" 2>/dev/null || true
    fi
    machine_pid=""
    machine_launcher=""
    if [[ -n $machine_cgroup && -d $machine_cgroup ]]; then
        for _ in $(seq 50); do
            find "$machine_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [[ -d $machine_cgroup ]] || break
            sleep 0.1
        done
    fi
    machine_cgroup=""
    rm -f "$machine_log"
}
