#ifndef ZPE_TESTS_SUPPORT_RULE_MODEL_H
#define ZPE_TESTS_SUPPORT_RULE_MODEL_H

// A round's model built by hand, for the tests and benchmarks of its outputs: a rule's
// description changed field by field, the fields that follow from the record worked out
// again as the watcher would (deriveDescription).

#include <chrono>
#include <cmath>
#include <memory>

#include "round_figures.h"

namespace zpe::test {

// Applies `change` to a copy of the rule's description (a new one where it has none).
template <typename Change>
void changeRule(monitor::RuleFigures& figures, Change change) {
    auto rule = figures.rule ? std::make_shared<monitor::RuleDescription>(*figures.rule)
                             : std::make_shared<monitor::RuleDescription>();
    change(*rule);
    monitor::deriveDescription(*rule);
    figures.rule = std::move(rule);
}

// A time in seconds since the epoch, as the clock gives it.
inline std::chrono::system_clock::time_point epochTime(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(std::llround(seconds * 1e6))));
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_SUPPORT_RULE_MODEL_H
