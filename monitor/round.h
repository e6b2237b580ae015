#ifndef ZPE_MONITOR_ROUND_H
#define ZPE_MONITOR_ROUND_H

// What one round of the monitor found, rule by rule: the data that every output of the
// monitor (its table, its JSON, and any other) is made from, so that they all agree.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"

namespace zpe::monitor {

struct RuleOutcome {
    std::string rule;  // the rule's section name: its key in the rule-reached state
    int type = 0;      // the kind of object, as the rule stores it
    const tools::KindInfo* kind = nullptr;  // null for a type that the tool does not know
    std::string object;                     // the object's name (empty for system and internal)
    int resource = 0;
    int level = 0;
    std::string description;  // the rule's free text (its `hash`)
    std::string displayName;  // a service's display name (its own name where it has none)
    int threshold = 0;        // in the unit of the measurement
    int maxRetry = 1;         // consecutive checks at or above the threshold to reach it
    int minCheck = 0;         // seconds between two checks
    // False until the rule's first measurement has ended: the live view shows
    // "measuring…" then, and `measurement` means nothing yet.
    bool measured = false;
    tools::Measurement measurement;  // the last one: a value with its unit and time, or a reason
    // The rule's state, or none while the rule-reached state could not be read yet.
    std::optional<bool> reached;
    // The mark that the monitor found in the rule-reached state when it began to watch the
    // rule, or none while it could not be read: where the rule's transitions start from.
    std::optional<bool> startMark;
    int run = 0;          // consecutive checks at or above the threshold, up to now
    bool marked = false;  // the segment holds the state above
    // What the segment holds for the rule, as the monitor last read or wrote it; none while
    // it is not known (not read yet, or busy in this round).
    std::optional<bool> segmentState;
    std::string note;  // why the state is not marked, or empty
};

struct RoundReport {
    std::chrono::system_clock::time_point time;  // when the round ended
    double durationSeconds = 0.0;
    // Whether the resource-monitoring service answered the rules that need it (system and
    // volume), or none when no such rule was measured in the round.
    std::optional<bool> resourceMonitorAnswered;
    std::vector<RuleOutcome> rules;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_ROUND_H
