#ifndef ZPE_MONITOR_ROUND_MODEL_H
#define ZPE_MONITOR_ROUND_MODEL_H

// The one model of a round (round_figures.h), built from what the watcher reports.

#include <string>

#include "events.h"
#include "round.h"
#include "round_figures.h"

namespace zpe::monitor {

// What a round's model says beside the watcher's report.
struct RoundSetting {
    double intervalSeconds = 0;  // 0 for a single round
    std::string appliance;       // --appliance NAME, or the host name
    // The round goes to the fleet's outputs: each rule's mark as the segment holds it (which
    // the appliance's other readers see too) is read for them, and the resource-monitoring
    // service's socket is tried when no rule of the round asked the service. Without it,
    // `reachedKnown` is false and `serviceAnswered` says what the rules found.
    bool forFleet = false;
    // The severities of the levels and the runbook's pattern; the defaults when null.
    const EventTexts* texts = nullptr;
};

RoundFigures roundFigures(const RoundReport& report, const RoundSetting& setting);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_ROUND_MODEL_H
