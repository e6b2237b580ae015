/*
 * Finds the quantity for a rule's type and resource, and converts the rule's values to base units.
 */
#include "quantities.h"

#include "kinds.h"
#include "objects.h"

namespace zpe::tools {

const Quantity* quantityOf(int type, int resource) {
    const KindInfo* kind = kindOfType(type);
    if (kind == nullptr || !measures(*kind, resource)) {
        return nullptr;
    }
    const PairFacts* pair = findPairFacts(kind->kind, resource);
    return pair != nullptr ? &pair->quantity : nullptr;
}

double toBaseUnit(const Quantity& quantity, double ownValue) {
    // When toBase is 0, fromBase must not be: it is the divisor. Otherwise fromBase is ignored.
    return quantity.toBase != 0 ? ownValue * quantity.toBase : ownValue / quantity.fromBase;
}

std::string objectLabelValue(const Quantity& quantity, const std::string& object) {
    return quantity.fixedObject != nullptr ? quantity.fixedObject : object;
}

}  // namespace zpe::tools
