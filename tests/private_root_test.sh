#!/bin/bash
# The private root starts without the appliance's folders, whatever the machine holds there.
# Run in a private root itself, this test plays the machine: it fills the folders as a
# first run or a package would, then opens a private root inside it and looks in there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# A private root inside this one stacks a second overlay on the first; where / is itself an
# overlay already, the kernel's limit on stacking refuses a third.
probe=$(mktemp -d)
mkdir "$probe/upper" "$probe/work" "$probe/root"
if ! mount -t overlay zpe-probe -o "lowerdir=/,upperdir=$probe/upper,workdir=$probe/work" \
    "$probe/root" 2>/dev/null; then
    echo "private_root_test: skipped, an overlay does not stack on this private root"
    exit 77
fi
umount "$probe/root"
rm -rf "$probe"
hidden=(/usr/zanto /var/lib/zanto /run/zanto /volume1 /volume2)
for dir in "${hidden[@]}"; do
    mkdir -p "$dir/etc"
    echo machine >"$dir/etc/zantoperfevent.conf"
done

# shellcheck disable=SC2016 # expanded by the inner shell
"$here/private_root.sh" bash -c '
    set -u
    failures=0
    for dir in "$@"; do
        if [[ -e $dir ]]; then
            echo "FAIL $dir shows through the private root: $(ls -A "$dir")"
            failures=1
        fi
    done
    shopt -s nullglob
    volumes=(/volume*)
    if ((${#volumes[@]})); then
        echo "FAIL /volume* matches ${volumes[*]}"
        failures=1
    fi
    # A folder made anew where a hidden one was is a plain folder: files rename within it,
    # folders rename into it, and statvfs sees the root file system.
    mkdir -p /volume1/a /usr/zanto/etc
    echo new >/volume1/a/file
    mv /volume1/a/file /volume1/a/renamed && mv /volume1/a /volume1/b
    mv /usr/zanto/etc /usr/zanto/etc.moved
    [[ $(cat /volume1/b/renamed) == new ]] || { echo "FAIL renames in /volume1"; failures=1; }
    [[ $(stat -f -c %i /volume1) == $(stat -f -c %i /) ]] || { echo "FAIL statvfs of /volume1"; failures=1; }
    [[ $(stat -c %a /usr) == 755 ]] || { echo "FAIL /usr is $(stat -c %a /usr) above the hidden folder"; failures=1; }
    exit $failures' inner "${hidden[@]}"

# The machine's files are as it left them.
for dir in "${hidden[@]}"; do
    [[ $(cat "$dir/etc/zantoperfevent.conf") == machine ]] || {
        echo "FAIL $dir/etc/zantoperfevent.conf changed on the machine"
        exit 1
    }
done
echo "private root: the appliance's folders start absent"
