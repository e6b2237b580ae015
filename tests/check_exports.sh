#!/bin/bash
# Fails unless the library exports only the system's names and carries its SONAME:
# C functions ZANTOPerfEvent*, C++ names in ZANTO_PERF_EVENT and of the classes Process,
# Cgroup and GConfig (their virtual tables and type information included), and the
# linker's own symbols.
#
#   tests/check_exports.sh path/to/libzantoperfevent.so.1
set -euo pipefail

lib=${1:?usage: check_exports.sh LIBRARY}

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [[ "$soname" != libzantoperfevent.so.1 ]]; then
    echo "check_exports: SONAME is '${soname}', not libzantoperfevent.so.1" >&2
    exit 1
fi

classes='(ZANTO_PERF_EVENT::.*|Process|Cgroup|GConfig)'
allowed="^(ZANTOPerfEvent[A-Za-z0-9_]*|ZANTO_PERF_EVENT::.*|(Process|Cgroup|GConfig)::.*"
allowed+="|(vtable for|typeinfo for|typeinfo name for) ${classes}"
allowed+="|_init|_fini|__bss_start|_edata|_end)$"

# nm prints "value type name"; the demangled name may hold spaces.
names=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //')
if [[ -z "$names" ]]; then
    echo "check_exports: $lib exports nothing" >&2
    exit 1
fi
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
echo "check_exports: $(wc -l <<<"$names") exported names, SONAME $soname"
