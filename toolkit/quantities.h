#ifndef ZPE_TOOLS_QUANTITIES_H
#define ZPE_TOOLS_QUANTITIES_H

// The measured quantities as a fleet sees them: for each kind of object and resource, the
// metric family that carries it, the label that names its object, and the factor that
// turns the rule's own unit (units.h: percent, MiB, MiB/s, kB/s, ms) into the base unit
// (ratio, bytes, bytes per second, seconds). The load averages and counts stay as they are.
// Each pair's quantity is a column of the table of kinds and resources (kinds.h).

#include <string>

namespace zpe::tools {

struct Quantity {
    const char* family;       // "zantoperfevent_service_cpu_usage_ratio"
    const char* help;         // the family's HELP text
    const char* objectLabel;  // the label naming the object, or null for one per machine
    // For a quantity whose object is fixed by the resource (the file systems at "/" and
    // "/tmp"), the label's value; null where the rule's object name is the value.
    const char* fixedObject;
    // base value = own value × toBase, or own value ÷ fromBase when toBase is 0: one
    // division by 100 gives 0.29 for 29 %, where a product with 0.01 would not.
    double toBase;
    double fromBase;
    // How a Prometheus alert template shows a base value ("humanizePercentage").
    const char* humanize;
};

// The quantity that a rule of this type and resource measures, or null when the type is
// unknown or the kind does not measure the resource.
const Quantity* quantityOf(int type, int resource);

// A value in the rule's own unit, in the quantity's base unit.
double toBaseUnit(const Quantity& quantity, double ownValue);

// The value of the quantity's object label for a rule on `object`.
std::string objectLabelValue(const Quantity& quantity, const std::string& object);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_QUANTITIES_H
