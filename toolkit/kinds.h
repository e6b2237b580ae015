#ifndef ZPE_TOOLS_KINDS_H
#define ZPE_TOOLS_KINDS_H

// The one table of what the tool and the monitor know about each pair of a kind of object
// and a resource: the resource's name, the unit of its value, the metric family that
// carries it to a fleet and the scale to that family's base unit, the figure of the
// resource monitor's reply that its getter reads, and the reason for a missing value when
// no other cause is found. objects.cpp, units.cpp, quantities.cpp and no_value.cpp
// look their facts up here, so that a new resource is one more row.

#include <cstddef>

#include "objects.h"
#include "quantities.h"
#include "units.h"

namespace zpe::tools {

struct PairFacts {
    ObjectKind kind;
    // The resource. A kind that measures the same whatever the resource (a volume) has one
    // row, under the resource that its rules hold.
    int resource;
    const char* resourceName;  // "cpu", "load1", ..., "crash-dump"
    Unit unit;
    Quantity quantity;
    // The figure of the resource monitor's reply that the getter reads, or null where the
    // getter does not ask it. A volume's figure is followed by its block device.
    const char* daemonFigure;
    // The reason when the getter gives no value and no cause is found before it, or null
    // where the reason names the object (a LUN, a service).
    const char* failure;
};

// Every row, the kinds in their numbers' order and each kind's resources in the order in
// which the tool lists them: `for (const PairFacts& pair : allPairs())`.
struct PairTable {
    const PairFacts* first;
    const PairFacts* last;
    const PairFacts* begin() const { return first; }
    const PairFacts* end() const { return last; }
};
PairTable allPairs();

// The row of `resource` measured for `kind`, or null when the kind does not measure it.
// A kind that measures the same whatever the resource answers with its one row for any
// number; whether the number is a resource at all is measures()'s to say.
const PairFacts* findPairFacts(ObjectKind kind, int resource);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_KINDS_H
