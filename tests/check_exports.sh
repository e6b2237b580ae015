#!/bin/bash
# Fails unless the library exports only the system's names, each under the version node
# ZANTOPERFEVENT_1.0, carries its SONAME, and lists every exported name in the Debian
# symbols file (so that dpkg-gensymbols checks the whole interface): C functions
# ZANTOPerfEvent*, C++ names in ZANTO_PERF_EVENT and of the classes Process, Cgroup and
# GConfig (their virtual tables and type information included), and the linker's own
# symbols.
#
#   tests/check_exports.sh path/to/libzantoperfevent.so.1 [path/to/symbols]
set -euo pipefail

lib=${1:?usage: check_exports.sh LIBRARY [SYMBOLS_FILE]}
symbols_file=${2:-}
node=ZANTOPERFEVENT_1.0

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [[ "$soname" != libzantoperfevent.so.1 ]]; then
    echo "check_exports: SONAME is '${soname}', not libzantoperfevent.so.1" >&2
    exit 1
fi

classes='(ZANTO_PERF_EVENT::.*|Process|Cgroup|GConfig)'
allowed="^(ZANTOPerfEvent[A-Za-z0-9_]*|ZANTO_PERF_EVENT::.*|(Process|Cgroup|GConfig)::.*"
allowed+="|(vtable for|typeinfo for|typeinfo name for) ${classes}"
allowed+="|_init|_fini|__bss_start|_edata|_end)$"

# nm prints "value type name@@version"; the demangled name may hold spaces. The version
# node itself is an absolute symbol of its own.
versioned=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //' |
    grep -vx "$node" || true)
if [[ -z "$versioned" ]]; then
    echo "check_exports: $lib exports nothing" >&2
    exit 1
fi
unversioned=$(grep -v "@@${node}\$" <<<"$versioned" |
    grep -Ev '^(_init|_fini|__bss_start|_edata|_end)$' || true)
if [[ -n "$unversioned" ]]; then
    echo "check_exports: $lib exports names outside the version node $node:" >&2
    echo "$unversioned" >&2
    exit 1
fi
names=$(sed "s/@@${node}\$//" <<<"$versioned" | sort -u)
stray=$(grep -Ev "$allowed" <<<"$names" || true)
if [[ -n "$stray" ]]; then
    echo "check_exports: $lib exports names outside its interface:" >&2
    echo "$stray" >&2
    exit 1
fi

# Every C function of the public headers is there: a pattern above that stopped matching, or
# a definition that lost its C linkage, would drop it without a stray name to show.
required=(ZANTOPerfEventConfListGet ZANTOPerfEventConfListFree ZANTOPerfEventConfFree
          ZANTOPerfEventConfGet ZANTOPerfEventIsConfExisted ZANTOPerfEventConfAdd
          ZANTOPerfEventConfDelete ZANTOPerfEventConfSet ZANTOPerfEventConfToHash
          ZANTOPerfEventAllocShm ZANTOPerfEventDeallocShm ZANTOPerfEventIsRuleReached
          ZANTOPerfEventRuleReachedQuery ZANTOPerfEventRuleReachedUpdate
          ZANTOPerfEventGetServiceDisplayName ZANTOPerfEventValueGet)
for name in "${required[@]}"; do
    if ! grep -qx "$name" <<<"$names"; then
        echo "check_exports: $lib does not export $name" >&2
        exit 1
    fi
done

if [[ -n "$symbols_file" ]]; then
    # Entries read (c++)"NAME@VERSION" VERSION for C++ names, NAME@VERSION VERSION for C.
    listed=$(sed -nE -e 's/^ \(c\+\+\)"(.*)@[A-Z0-9_.]+" .*/\1/p' \
        -e 's/^ ([A-Za-z_][A-Za-z0-9_]*)@[A-Z0-9_.]+ .*/\1/p' "$symbols_file" | sort -u)
    missing=$(comm -23 <(grep -Ev '^(_init|_fini|__bss_start|_edata|_end)$' <<<"$names") \
        <(printf '%s\n' "$listed"))
    if [[ -n "$missing" ]]; then
        echo "check_exports: exported but not in ${symbols_file}; add them there:" >&2
        echo "$missing" >&2
        exit 1
    fi
    lost=$(comm -13 <(printf '%s\n' "$names") <(printf '%s\n' "$listed" | grep -vx "$node"))
    if [[ -n "$lost" ]]; then
        echo "check_exports: in ${symbols_file} but no longer exported (an ABI break):" >&2
        echo "$lost" >&2
        exit 1
    fi
fi
echo "check_exports: $(wc -l <<<"$names") exported names under $node, SONAME $soname"
