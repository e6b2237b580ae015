/*
 * Completes a round that the watcher has reported, in place: `endedAt`, `durationSeconds` and
 * `resourceMonitorAnswered` must be set before, as the start time and `serviceAnswered` are
 * derived from them.
 */
#include "round_figures.h"

#include <zantoutil/clock.h>

#include "fleet_outputs.h"
#include "identity.h"

namespace zpe::monitor {

void completeRound(RoundFigures& round, const RoundSetting& setting) {
    round.appliance = setting.appliance;
    round.version = toolVersion();
    round.startedAt = epochSeconds(round.endedAt) - round.durationSeconds;
    round.intervalSeconds = setting.intervalSeconds;
    if (round.resourceMonitorAnswered) {
        round.serviceAnswered = *round.resourceMonitorAnswered;
    } else {
        // The socket is tried only for a fleet round; otherwise `&&` stops first and the answer is
        // false.
        round.serviceAnswered = setting.forFleet && resourceMonitorAnswers();
    }
    if (!setting.forFleet) {
        for (RuleFigures& rule : round.rules) {
            rule.segmentState.reset();
        }
    }
}

}  // namespace zpe::monitor
