#!/bin/bash
# The first run's options that need no build of their own (tools/run-example.sh), run from
# a copy of the script in a scratch checkout, in the private root:
# - --stop signals only the processes that the kept run started: a pid that names another
#   process now (its start time differs) is left alone and said to have ended;
# - --uninstall removes exactly the files of CMake's install manifest, and of the folders
#   that the install made only those that nothing else came into; files and folders that
#   were there before stay, and so does a listed path outside /usr/local;
# - wrong options give the usage and status 2.
#
#   tests/tools/first_run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
sources=$(cd "${1:?usage: first_run_test.sh SOURCE_DIR BUILD_DIR}" && pwd)
build=$(cd "${2:?usage: first_run_test.sh SOURCE_DIR BUILD_DIR}" && pwd)

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

checkout=$(mktemp -d)
mkdir "$checkout/tools"
cp "$sources/tools/run-example.sh" "$checkout/tools/"
first_run() { bash "$checkout/tools/run-example.sh" "$@"; }

# --- the options
for arguments in "--bogus" "--stop --keep-page" "--uninstall --install" "--stop --uninstall"; do
    status=0
    # shellcheck disable=SC2086 # the options, one a word
    output=$(first_run $arguments 2>&1) || status=$?
    [[ $status -eq 2 && $output == usage:* ]] ||
        fail "run-example.sh $arguments: status $status, '$output'; want the usage and 2"
done

# --- --stop and pids that were reused
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat")
    stat=${stat##*) }
    read -ra fields <<<"$stat"
    echo "${fields[19]}"
}
setsid sleep 300 &
ours=$!
setsid sleep 300 &
reused=$!
setsid sleep 300 &
monitor=$!
scratch=$(mktemp -d)
mkdir -p /run/zanto
# As a --keep-page run leaves it: the second workload's pid and the monitor's now name
# processes that started at other times.
# shellcheck disable=SC2034 # written out by declare -p
{
    workload_pids=("$ours" "$reused")
    workload_starts=("$(start_time "$ours")" "$(($(start_time "$reused") - 1))")
    created_dirs=()
    started_daemon=""
    daemon_start=""
    created_segment=""
    monitor_pid=$monitor
    monitor_start=$(($(start_time "$monitor") + 7))
    tool=/bin/false
    declare -p workload_pids workload_starts created_dirs started_daemon daemon_start \
        created_segment monitor_pid monitor_start scratch tool >/run/zanto/run-example.state
}
output=$(first_run --stop 2>&1) || fail "--stop failed: $output"
sleep 0.2
kill -0 "$ours" 2>/dev/null && fail "--stop left the workload that it started running"
kill -0 "$reused" 2>/dev/null || fail "--stop signalled a process whose pid was reused"
kill -0 "$monitor" 2>/dev/null || fail "--stop signalled a monitor pid that was reused"
grep -q "the workload (pid $reused) has ended already" <<<"$output" ||
    fail "--stop does not say that the workload had ended: $output"
grep -q "the monitor (pid $monitor) has ended already" <<<"$output" ||
    fail "--stop does not say that the monitor had ended: $output"
[[ ! -e /run/zanto/run-example.state && ! -e $scratch ]] ||
    fail "--stop left its state or its scratch folder"
kill "$reused" "$monitor" 2>/dev/null || true
wait 2>/dev/null || true

# --- --uninstall from the manifest that cmake --install writes
status=0
output=$(first_run --uninstall 2>&1) || status=$?
[[ $status -eq 1 && $output == *"nothing to uninstall"* ]] ||
    fail "--uninstall without a manifest: status $status, '$output'"

files_of() { find /usr/local -xdev ! -type d 2>/dev/null | sort; }
mkdir -p /usr/local/lib/systemd/system
echo "another program's" >/usr/local/lib/systemd/system/other.service
before=$(files_of)
cmake --install "$build" --prefix /usr/local >/dev/null
record=$checkout/build-example-usrlocal
mkdir -p "$record"
cp "$build/install_manifest.txt" "$record/"
grep -qx /usr/local/bin/zantoperfevent "$record/install_manifest.txt" ||
    fail "the manifest does not list the tool"
# A file outside the prefix in the manifest, and the folders that the install made: one
# of them has got another program's file since.
printf '\n/etc/hostname' >>"$record/install_manifest.txt"
mkdir -p /usr/local/share/zantoperfevent-test
echo kept >/usr/local/share/zantoperfevent-test/other
printf '%s\n' /usr/local/include/zantoperfevent /usr/local/share/zantoperfevent-test \
    >"$record/install_made_dirs.txt"
output=$(first_run --uninstall 2>&1) || fail "--uninstall failed: $output"
after=$(files_of)
left=$(comm -13 <(echo "$before") <(echo "$after"))
[[ $left == /usr/local/share/zantoperfevent-test/other ]] ||
    fail "--uninstall left files that the install wrote: $left"
gone=$(comm -23 <(echo "$before") <(echo "$after"))
[[ -z $gone ]] || fail "--uninstall removed files that were there before: $gone"
[[ -e /etc/hostname ]] || fail "--uninstall removed a listed path outside /usr/local"
grep -q "leaving /etc/hostname, which is outside /usr/local" <<<"$output" ||
    fail "--uninstall does not say that it left /etc/hostname"
[[ ! -e /usr/local/include/zantoperfevent ]] || fail "--uninstall left a folder that it made"
[[ -d /usr/local/share/zantoperfevent-test ]] || fail "--uninstall removed a folder with another file"
[[ ! -e $record/install_manifest.txt ]] || fail "--uninstall kept the manifest"

rm -rf "$checkout"
if ((failures)); then
    exit 1
fi
echo "first run: --stop and --uninstall passed"
