#!/bin/bash
# How many lines at priority err (3) or worse the monitor sends to the log while it watches
# the first run's sample rules (tools/first_run/) for SECONDS, with the resource-monitoring
# service running and the sample services not: the LUN has no iSCSI statistics, "/" no
# block device, the services are not running. Counted at the process's own calls, from
# strace: the library's syslog lines, and the monitor's events at err or worse in their
# lines of text. Run as root in the
# private root, with the build tree to measure (there is no /dev/log in it: each line of
# the library's, all at err, shows as syslog's connect to it):
#
#   tests/private_root.sh bash bench/journal_errors.sh build 300
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-300}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'kill "${daemon:-}" "${monitor:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

install -D -m 0644 "$top/tools/first_run/zantoperfevent.conf" /usr/zanto/etc/zantoperfevent.conf
for file in "$top"/tools/first_run/zantoservice.d/*; do
    install -D -m 0644 "$file" "/usr/zanto/etc/zantoservice.d/$(basename "$file")"
done
mkdir -p /run/zanto
"$build/standins/resource_monitor/zanto-resmond" 2>/dev/null &
daemon=$!
for _ in $(seq 100); do [[ -S /run/zanto/resource_monitor.sock ]] && break; sleep 0.05; done

strace -f -qq -s 200 -e trace=connect -o "$work/trace" \
    "$build/tools/cli/zantoperfevent" monitor --interval 5 --output events --no-history \
    >"$work/out" 2>"$work/err" &
monitor=$!
sleep "$seconds"
# The monitor itself, strace's child, stops on SIGTERM; strace then ends with it.
kill -TERM "$(cat /proc/"$monitor"/task/"$monitor"/children)"
wait "$monitor" 2>/dev/null || true
library=$(grep -c '"/dev/log"' "$work/trace" || true)
events=$(awk '$2 ~ /^(emerg|alert|crit|err)$/' "$work/out" | wc -l)
echo "seconds $seconds rules $(grep -c '^\[' /usr/zanto/etc/zantoperfevent.conf)"
echo "library lines at err or worse: $library"
echo "monitor event lines at err or worse: $events"
echo "the monitor's events:"
cut -d' ' -f2- "$work/out" | sed -E 's/: [0-9.]+ %/: N %/' | sort | uniq -c | sort -rn | head -12
