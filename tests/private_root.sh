#!/bin/bash
# Runs a program in a private root: new mount and IPC namespaces, an overlay over / whose
# upper layer is a tmpfs, /proc, /sys and /dev bound in, and a fresh tmpfs on /tmp.
# /usr/zanto, /var/lib/zanto, /run/zanto and /volume* start absent, whatever the machine
# holds there. Whatever the program writes under /usr/zanto, /tmp, /var or /volume*, and
# every System V segment it makes, vanishes with it; the machine's own files and keys are
# never touched.
#
#   tests/private_root.sh PROGRAM [ARG...]
#
# Needs root: without it the program is not run, and the exit status is 77, which ctest
# reports as skipped. The working directory is kept.
set -euo pipefail

if [[ "${ZPE_PRIVATE_ROOT_STAGE:-}" != inner ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "private_root.sh: skipped, needs root for mount and IPC namespaces" >&2
        exit 77
    fi
    export ZPE_PRIVATE_ROOT_STAGE=inner
    exec unshare --mount --ipc --propagation private -- "$0" "$@"
fi
unset ZPE_PRIVATE_ROOT_STAGE

# /mnt is hidden only inside this mount namespace; the overlay's lower layer is the root
# file system itself, which does not see mounts made on top of it, so nothing recurses.
scratch=/mnt
mount -t tmpfs -o mode=0755 zpe-private-root "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"

# The appliance's own folders start absent, as on a machine that never had the system:
# whatever this machine holds there (a first run's sample services and texts, a package's
# rule file, volumes) would otherwise show through the overlay in every test. Each is
# hidden by a whiteout, a 0/0 character device in the upper layer, before the overlay is
# mounted; a test that makes the folder gets a plain upper folder, so renames and statvfs
# inside it behave as on the root file system. The upper folders above a whiteout take
# the lower folders' owner and mode, which the overlay shows for the merged folder.
hide_in_overlay() {
    local path=$1 parent=""
    local -a parts
    IFS=/ read -ra parts <<<"${path#/}"
    for part in "${parts[@]:0:${#parts[@]}-1}"; do
        parent=$parent/$part
        [[ -d "$scratch/upper$parent" ]] && continue
        mkdir "$scratch/upper$parent"
        chown --reference="$parent" "$scratch/upper$parent"
        chmod --reference="$parent" "$scratch/upper$parent"
    done
    mknod "$scratch/upper$path" c 0 0
}
# The monitor's instance lock of older builds lay in /run itself.
for path in /usr/zanto /var/lib/zanto /run/zanto /run/zantoperfevent-monitor.lock /volume*; do
    if [[ -e $path || -L $path ]]; then
        hide_in_overlay "$path"
    fi
done

mount -t overlay zpe-overlay \
    -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
for dir in proc sys dev; do
    mount --rbind "/$dir" "$scratch/root/$dir"
done
mount -t tmpfs -o mode=1777 zpe-tmp "$scratch/root/tmp"

# The build and source trees must be visible at the same paths. They are when they lie on
# the root file system outside /tmp. A tree under /tmp, which the fresh tmpfs hides (a
# checkout cloned there), is bound in by its top folder below /tmp, so that the build's
# other programs and the sources stay visible beside the test; a tree on another mount is
# bound in.
here=$PWD
rootdev=$(stat -c %d /)
sources=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for dir in "$here" "$(dirname "$(readlink -f "$1")")" "$sources"; do
    if [[ $dir == /tmp/?* ]]; then
        rest=${dir#/tmp/}
        top=/tmp/${rest%%/*}
        if ! mountpoint -q "$scratch/root$top"; then
            mkdir -p "$scratch/root$top"
            mount --rbind "$top" "$scratch/root$top"
        fi
    elif [[ -d "$dir" && $(stat -c %d "$dir") != "$rootdev" ]]; then
        mkdir -p "$scratch/root$dir"
        mount --rbind "$dir" "$scratch/root$dir"
    fi
done

# A folder where a test leaves files for its reader (a browser's screenshots), bound in so
# that they outlive the private root.
if [[ -n "${ZPE_TEST_OUTPUT_DIR:-}" ]]; then
    mkdir -p "$ZPE_TEST_OUTPUT_DIR" "$scratch/root$ZPE_TEST_OUTPUT_DIR"
    mount --bind "$ZPE_TEST_OUTPUT_DIR" "$scratch/root$ZPE_TEST_OUTPUT_DIR"
fi

exec chroot "$scratch/root" /bin/sh -c 'cd "$1" && shift && exec "$@"' private-root "$here" "$@"
