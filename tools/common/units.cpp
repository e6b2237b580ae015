/*
 * Tells in which unit the library reports each kind of object and resource, and builds the help
 * text from the same mapping, so help and rule tables agree. These are the units before
 * conversion: a change here needs the matching factor in the quantity records.
 */
#include "units.h"

#include <zantoperfevent/ValueGetter.h>

namespace zpe::cli {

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
    return "";
}

// Resources without a unit of their own mostly fall back to Count, so a caller should first ask
// measures() whether the pair is measured, as unitText() does.
Unit unitOf(ObjectKind kind, int resource) {
    switch (kind) {
        case ObjectKind::System:
            if (resource == ZANTOPERFEVENT_RESOURCE_LOAD_1MIN ||
                resource == ZANTOPERFEVENT_RESOURCE_LOAD_5MIN ||
                resource == ZANTOPERFEVENT_RESOURCE_LOAD_15MIN) {
                return Unit::Load;
            }
            return resource == ZANTOPERFEVENT_RESOURCE_CPU ||
                           resource == ZANTOPERFEVENT_RESOURCE_MEMORY
                       ? Unit::Percent
                       : Unit::Count;
        case ObjectKind::Volume:
            // A volume has one measurement, so the resource does not matter.
            return Unit::Percent;
        case ObjectKind::Lun:
            // The statistics count bytes per second and microseconds; the getter divides
            // both by 1000.
            if (resource == ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR) {
                return Unit::KBPerSecond;
            }
            return resource == ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR ? Unit::Milliseconds
                                                                       : Unit::Count;
        case ObjectKind::Service:
            switch (resource) {
                case ZANTOPERFEVENT_RESOURCE_CPU:
                    return Unit::Percent;
                case ZANTOPERFEVENT_RESOURCE_MEMORY:
                    return Unit::MiB;
                case ZANTOPERFEVENT_RESOURCE_DISK_IO:
                    return Unit::MiBPerSecond;
                default:
                    return Unit::Count;
            }
        case ObjectKind::Internal:
            // For this kind the fallback is Percent: only crash dumps are counted.
            return resource == ZANTOPERFEVENT_RESOURCE_CRASH_DUMP ? Unit::Count : Unit::Percent;
    }
    return Unit::Count;
}

std::string resourceUnitHelp(size_t indent) {
    std::string help;
    for (const KindInfo& kind : allKinds()) {
        std::string line = std::string(indent, ' ') + kind.name + ": ";
        if (kind.anyResource) {
            // unitOf() ignores the resource for a volume, so the CPU code merely fills the
            // parameter.
            line += std::string("any (its I/O utilisation, ") +
                    unitSymbol(unitOf(kind.kind, ZANTOPERFEVENT_RESOURCE_CPU)) + ")";
        }
        for (size_t i = 0; i < kind.resources.size(); ++i) {
            // The comma goes before each item but the first, so none trails.
            line += (i == 0 ? "" : ", ") + resourceName(kind.resources[i]) + " (" +
                    unitSymbol(unitOf(kind.kind, kind.resources[i])) + ")";
        }
        // Every line, the last included, ends with a newline, so the caller need not add one.
        help += line + "\n";
    }
    return help;
}

}  // namespace zpe::cli
