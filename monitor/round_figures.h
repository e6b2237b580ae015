#ifndef ZPE_CLI_ROUND_FIGURES_H
#define ZPE_CLI_ROUND_FIGURES_H

// What one round of the monitor measured and decided, as plain data. The exposition, the
// text file, the HTTP listener and the history read a round through these records only,
// never through the monitor's own state, so that they can be fed without a monitor (the
// tests and the benchmarks do) and the monitor can change how it works inside.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpe::cli {

struct RuleFigures {
    std::string name;    // the rule's section name
    int type = -1;       // the rule's kind of object, as stored
    std::string kind;    // "system", "volume", ...; "unknown" for a type the tool does not know
    std::string object;  // the object's name; empty where the kind takes none
    int resource = -1;
    int level = 0;
    double threshold = 0;  // in the rule's own unit
    int maxRetry = 1;
    int minCheck = 0;
    bool checked = false;         // measured at least once since the monitor started
    std::optional<double> value;  // the last value, in the rule's own unit
    double measuredAt = 0;        // when the last value was taken, seconds since the epoch
    std::string reason;           // why there is no value, in a sentence; empty with one
    std::string reasonCode;       // the same as a short word, for labels and filters
    int run = 0;                  // consecutive checks at or above the threshold
    bool reached = false;         // the rule's mark in the shared rule-reached state
    bool reachedKnown = true;     // false when the segment could not be read
};

// One delivery's outbox (outbox.h), as the last round left it.
struct OutboxFigures {
    std::string receiver;  // "alertmanager http://...", "notify-exec /path"
    size_t entries = 0;
    size_t bytes = 0;
    uint64_t dropped = 0;  // dropped for its bounds since the monitor started
    uint64_t corrupt = 0;  // set aside as unreadable since the monitor started
};

struct RoundFigures {
    double startedAt = 0;          // seconds since the epoch
    double durationSeconds = 0;    // how long the round took
    double intervalSeconds = 0;    // the monitor's check interval
    bool serviceAnswered = false;  // the resource-monitoring service answered at its socket
    std::string appliance;         // the appliance's name: --appliance, or the host name
    std::string version;           // the tool's version
    // The history on disk: updates that failed since the monitor started, and the rules
    // whose last update failed. Known only when the monitor keeps the history.
    std::optional<std::uint64_t> historyWriteFailures;
    size_t historyFailingRules = 0;
    std::vector<RuleFigures> rules;
    std::vector<OutboxFigures> outboxes;
    // The round as `monitor --json` prints it, so that the listener's JSON and the tool's
    // speak one vocabulary.
    Json::Value json;
};

}  // namespace zpe::cli

#endif  // ZPE_CLI_ROUND_FIGURES_H
