#!/bin/bash
# The bash completion of zantoperfevent, driven as bash-completion drives it: each case sets
# the command line, calls the completion function and compares the candidates. Rule names
# come from a small rule file laid at the real path, services and languages from a service
# configuration and texts beside it, so it runs in the private root.
#
#   tests/packaging/completion_test.sh COMPLETION_FILE TOOL_DIR
set -euo pipefail
completion=${1:?usage: completion_test.sh COMPLETION_FILE TOOL_DIR}
tool_dir=${2:?usage: completion_test.sh COMPLETION_FILE TOOL_DIR}

if [[ ! -r /usr/share/bash-completion/bash_completion ]]; then
    echo "completion_test: skipped, bash-completion is not installed"
    exit 77
fi

mkdir -p /usr/zanto/etc/zantoservice.d /usr/zanto/zantoman/webman/texts/{en,de}
rule() { printf '[%s]\n\tname=%s\n\tenable=1\n' "$1" "$1"; }
{
    rule 0__0_0
    rule 1_/volume1_5_0
    rule 3_web_4_0
    rule 3_web_0_1
    rule "3_my service_0_0"
} >/usr/zanto/etc/zantoperfevent.conf
touch /usr/zanto/etc/zantoservice.d/{web,indexer}.cfg /usr/zanto/etc/zantoservice.d/group_config.setting

# bash-completion, like an interactive shell, runs without errexit and nounset.
set +eu
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
PATH=$tool_dir:$PATH

# "command line|candidates": a line that ends in a space completes a new word. Candidates
# after "|+" need only be among those offered, as the tool may gain commands.
cases=(
    "zantoperfevent |+history monitor reached rules services value"
    "zantoperfevent re|reached"
    "zantoperfevent --|--help --verbose --version"
    "zantoperfevent -v rules |+add delete get list set"
    "zantoperfevent reached |clear destroy init list query set"
    "zantoperfevent rules get |0__0_0 1_/volume1_5_0 3_my\\ service_0_0 3_web_0_1 3_web_4_0"
    "zantoperfevent reached query 3_w|3_web_0_1 3_web_4_0"
    "zantoperfevent rules delete 3_my|3_my\\ service_0_0"
    "zantoperfevent rules get 0__0_0 |"
    "zantoperfevent rules list --e|--enabled"
    "zantoperfevent monitor --on|--once"
    "zantoperfevent monitor --output |events json table"
    "zantoperfevent rules export --format prometheus --group-by |kind none object"
    "zantoperfevent rules export --format |ini json prometheus"
    "zantoperfevent rules import --r|--replace"
    "zantoperfevent rules add --type |internal lun service system volume"
    "zantoperfevent rules add --type service --resource |cpu disk-io memory"
    "zantoperfevent rules add --type 4 --resource |crash-dump root tmp"
    "zantoperfevent rules add --service |indexer web"
    "zantoperfevent rules set 3_web_4_0 --enable |no yes"
    "zantoperfevent rules add --threshold |"
    "zantoperfevent value |internal lun service system volume"
    "zantoperfevent value system |cpu load1 load15 load5 memory"
    "zantoperfevent value service |indexer web"
    "zantoperfevent value service web |cpu disk-io memory"
    "zantoperfevent value service web cpu |"
    "zantoperfevent services --lang |de en"
    "zantoperfevent history 3_w|3_web_0_1 3_web_4_0"
    "zantoperfevent history 3_web_0_1 --since 1h --format |csv json table"
)

failures=0
for entry in "${cases[@]}"; do
    line=${entry%%|*}
    want=${entry#*|}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _zantoperfevent
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    got=${got% }
    if [[ $want == +* ]]; then
        missing=$(comm -23 <(tr ' ' '\n' <<<"${want#+}" | sort) <(tr ' ' '\n' <<<"$got" | sort))
        [[ -z $missing ]] || echo "FAIL '$line': got '$got', lacking '${missing//$'\n'/ }'"
        [[ -z $missing ]] || failures=$((failures + 1))
    elif [[ $got != "$want" ]]; then
        echo "FAIL '$line': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
done
echo "completion_test: $((${#cases[@]} - failures)) passed, $failures failed"
((failures == 0))
