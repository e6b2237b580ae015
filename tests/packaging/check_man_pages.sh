#!/bin/bash
# The manual pages render without a warning from man and groff, and each documents every
# command and option that its program's --help offers, so that the pages keep up with the
# programs.
#
#   tests/packaging/check_man_pages.sh MAN_DIR TOOL DAEMON
#
# MAN_DIR holds the built pages (zantoperfevent.1, zanto-resmond.8, ...).
set -euo pipefail
man_dir=${1:?usage: check_man_pages.sh MAN_DIR TOOL DAEMON}
tool=${2:?usage: check_man_pages.sh MAN_DIR TOOL DAEMON}
daemon=${3:?usage: check_man_pages.sh MAN_DIR TOOL DAEMON}

if ! command -v man >/dev/null; then
    echo "check_man_pages: skipped, man is not installed"
    exit 77
fi

status=0
complain() {
    echo "check_man_pages: $*" >&2
    status=1
}

# The page as a reader sees it, without overstrikes.
render() {
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$1" 2>/dev/null | col -b
}

pages=("$man_dir"/*.[1-8])
[[ -e ${pages[0]} ]] || { echo "check_man_pages: no pages in $man_dir" >&2; exit 1; }
for page in "${pages[@]}"; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
    [[ -z $warnings ]] || complain "${page##*/} renders with warnings:"$'\n'"$warnings"
done

# The long options that a help text offers.
options_of() { grep -oE -- '--[a-z][a-z-]+' | sort -u; }

# Every option of every command of the tool, and every command, is in zantoperfevent(1).
tool_page=$(render "$man_dir/zantoperfevent.1")
# Reads the options from standard input; not in a pipeline, so that a complaint counts.
check_in_tool_page() {
    local what=$1 option
    while IFS= read -r option; do
        grep -qwF -- "$option" <<<"$tool_page" || complain "zantoperfevent(1) lacks $option ($what)"
    done
}
check_in_tool_page "zantoperfevent --help" < <("$tool" --help | options_of)
families=$("$tool" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[[ -n $families ]] || complain "no commands found in zantoperfevent --help"
for family in $families; do
    grep -qE "^ +$family( |$)" <<<"$tool_page" || complain "zantoperfevent(1) lacks the command $family"
    help=$("$tool" "$family" --help)
    check_in_tool_page "$family --help" < <(options_of <<<"$help")
    for command in $(sed -n "/^Commands:/,/^\$/s/^  $family \\([a-z][a-z-]*\\).*/\\1/p" <<<"$help"); do
        grep -qE "^ +$family $command( |$)" <<<"$tool_page" ||
            complain "zantoperfevent(1) lacks the command $family $command"
        check_in_tool_page "$family $command --help" < <("$tool" "$family" "$command" --help |
            options_of)
    done
done

# The rule names' format reads as it is typed: scdoc takes an underscore next to an emphasis
# for markup, which once rendered it as "type__service___resource___level_".
grep -qF 'type_service_resource_level' <<<"$tool_page" ||
    complain "zantoperfevent(1) renders the rule-name format garbled"

# Every option of the daemon is in its page.
daemon_page=$(render "$man_dir/${daemon##*/}.8")
while IFS= read -r option; do
    grep -qwF -- "$option" <<<"$daemon_page" || complain "${daemon##*/}(8) lacks $option"
done < <("$daemon" --help | options_of)

((status == 0)) && echo "check_man_pages: ${#pages[@]} pages render cleanly and cover their programs' options"
exit $status
