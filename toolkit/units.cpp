/*
 * Gives the unit of a measured value and its printed symbol, and builds help text from both.
 * unitOf takes the unit from the facts found for a kind and resource, so the help lines and other
 * callers of unitOf agree.
 */
#include "units.h"

#include <zantoperfevent/ValueGetter.h>

#include "kinds.h"

namespace zpe::tools {

using namespace ZANTO_PERF_EVENT;

const char* unitSymbol(Unit unit) {
    switch (unit) {
        case Unit::Percent:
            return "%";
        case Unit::MiB:
            return "MiB";
        case Unit::MiBPerSecond:
            return "MiB/s";
        case Unit::KBPerSecond:
            return "kB/s";
        case Unit::Milliseconds:
            return "ms";
        case Unit::Load:
            return "load";
        case Unit::Count:
            return "count";
    }
    // Reached only by a value that is none of the enumerators, as each of them returns above.
    return "";
}

Unit unitOf(ObjectKind kind, int resource) {
    const PairFacts* pair = findPairFacts(kind, resource);
    return pair != nullptr ? pair->unit : Unit::Count;
}

std::string resourceUnitHelp(size_t indent) {
    std::string help;
    for (const KindInfo& kind : allKinds()) {
        std::string line = std::string(indent, ' ') + kind.name + ": ";
        if (kind.anyResource) {
            // The lookup needs some resource even where the kind takes any, so CPU is passed for
            // all of them.
            line += std::string("any (its I/O utilisation, ") +
                    unitSymbol(unitOf(kind.kind, ZANTOPERFEVENT_RESOURCE_CPU)) + ")";
        }
        for (size_t i = 0; i < kind.resources.size(); ++i) {
            line += (i == 0 ? "" : ", ") + resourceName(kind.resources[i]) + " (" +
                    unitSymbol(unitOf(kind.kind, kind.resources[i])) + ")";
        }
        help += line + "\n";
    }
    return help;
}

}  // namespace zpe::tools
