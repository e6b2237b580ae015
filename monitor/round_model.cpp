/*
 * Turns the watcher's report into a self-contained model by copying: the round's own fields first,
 * then one record per rule, in the report's order. The setting supplies what the report lacks,
 * such as the appliance and the event texts, and decides whether the segment's marks are passed
 * on.
 */
#include "round_model.h"

#include <zantoutil/clock.h>

#include "fleet_outputs.h"
#include "objects.h"

namespace zpe::monitor {

namespace {

RuleFigures ruleFigures(const RuleOutcome& rule, const RoundSetting& setting) {
    const bool readMark = setting.forFleet;
    RuleFigures figures;
    figures.name = rule.rule;
    figures.type = rule.type;
    figures.kind = rule.kind != nullptr ? rule.kind->name : "unknown";
    figures.object = rule.object;
    figures.resource = rule.resource;
    figures.level = rule.level;
    figures.description = rule.description;
    figures.displayName = rule.displayName;
    // Built once, on the first call, and then shared by every rule whose setting brings no texts.
    static const EventTexts kDefaults;
    const EventTexts& texts = setting.texts != nullptr ? *setting.texts : kDefaults;
    figures.severity = texts.severities.of(rule.level);
    if (!texts.runbookTemplate.empty()) {
        // The rule's identity, as its events carry it.
        Event identity;
        identity.appliance = setting.appliance;
        identity.rule = rule.rule;
        // Taken from `figures`, so a type without a kind gives "unknown" here too; `figures.kind`
        // must be set before this.
        identity.kind = figures.kind;
        identity.object = rule.object;
        identity.resource = tools::resourceName(rule.resource);
        identity.level = rule.level;
        figures.runbookUrl = runbookUrl(texts.runbookTemplate, identity);
    }
    figures.threshold = rule.threshold;
    figures.maxRetry = rule.maxRetry;
    figures.minCheck = rule.minCheck;
    figures.checked = rule.measured;
    // Before the first measurement has ended, the value, times, digest and reason keep their
    // defaults.
    if (rule.measured) {
        figures.value = rule.measurement.value;
        figures.measuredTime = rule.measurement.time;
        figures.measuredAt = epochSeconds(rule.measurement.time);
        figures.digest = rule.measurement.digest;
        // A reason is copied only when there is no value.
        if (!rule.measurement.value) {
            figures.reason = rule.measurement.reason.text;
            figures.reasonCode = tools::causeName(rule.measurement.reason.cause);
        }
    }
    figures.run = rule.run;
    // This is the rule's own state; `figures.reached` below is the segment's mark, and the two can
    // differ.
    figures.state = rule.reached;
    figures.marked = rule.marked;
    figures.note = rule.note;
    figures.reachedKnown = false;
    if (readMark) {
        // The mark as the watcher last read or wrote it: a query per rule would read the
        // whole state each time.
        figures.reachedKnown = rule.segmentState.has_value();
        // False stands for both a clear mark and an unknown one, so `reachedKnown` has to be read
        // first.
        figures.reached = rule.segmentState.value_or(false);
    }
    return figures;
}

}  // namespace

RoundFigures roundFigures(const RoundReport& report, const RoundSetting& setting) {
    RoundFigures round;
    round.appliance = setting.appliance;
    round.version = toolVersion();
    round.endedAt = report.time;
    round.durationSeconds = report.durationSeconds;
    // The start is counted back from the end: a round that ends at 1000.0 after 2.5 seconds
    // started at 997.5.
    round.startedAt = epochSeconds(report.time) - report.durationSeconds;
    round.intervalSeconds = setting.intervalSeconds;
    round.resourceMonitorAnswered = report.resourceMonitorAnswered;
    // This tests whether an answer is present, not what it is: a stored false is taken as it
    // stands, without trying the socket.
    if (report.resourceMonitorAnswered) {
        round.serviceAnswered = *report.resourceMonitorAnswered;
    } else {
        round.serviceAnswered = setting.forFleet && resourceMonitorAnswers();
    }
    round.rules.reserve(report.rules.size());
    for (const RuleOutcome& rule : report.rules) {
        round.rules.push_back(ruleFigures(rule, setting));
    }
    return round;
}

}  // namespace zpe::monitor
