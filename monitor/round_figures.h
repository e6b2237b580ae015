#ifndef ZPE_MONITOR_ROUND_FIGURES_H
#define ZPE_MONITOR_ROUND_FIGURES_H

// What one round of the monitor measured and decided, as plain data: the one model of a
// round. Every output (the table, `monitor --json`, /api/v1/rules, the exposition, the
// page's data, the text file, the history) is a function of these records alone, never of
// the monitor's own state or of another output's text, so that they can be fed without a
// monitor (the tests and the benchmarks do) and the monitor can change how it works
// inside. The builder is roundFigures (round_model.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpe::monitor {

struct RuleFigures {
    std::string name;    // the rule's section name
    int type = -1;       // the rule's kind of object, as stored
    std::string kind;    // "system", "volume", ...; "unknown" for a type the tool does not know
    std::string object;  // the object's name; empty where the kind takes none
    int resource = -1;
    int level = 0;
    std::string description;  // the rule's free text (its `hash`)
    std::string displayName;  // a service's display name; empty for the other kinds
    std::string severity;     // the severity that the rule's level gives its alerts
    std::string runbookUrl;   // the rule's runbook (--runbook-url), or empty
    int threshold = 0;        // in the rule's own unit
    int maxRetry = 1;
    int minCheck = 0;
    bool checked = false;         // measured at least once since the monitor started
    std::optional<double> value;  // the last value, in the rule's own unit
    double measuredAt = 0;        // when the last value was taken, seconds since the epoch
    std::chrono::system_clock::time_point measuredTime;  // the same, as the clock gave it
    std::string reason;      // why there is no value, in a sentence; empty with one
    std::string reasonCode;  // the same as a short word, for labels and filters
    std::string digest;      // crash dumps: the digest of the dump list that was counted
    int run = 0;             // consecutive checks at or above the threshold
    // The monitor's own state of the rule, or none while the rule-reached state could not
    // be read yet; `marked` when the segment holds it.
    std::optional<bool> state;
    bool marked = false;
    std::string note;          // why the state is not marked, or empty
    bool reached = false;      // the rule's mark in the shared rule-reached state
    bool reachedKnown = true;  // false when the segment could not be read
};

// One delivery's outbox (outbox.h), as the last round left it.
struct OutboxFigures {
    std::string receiver;  // "alertmanager http://...", "notify-exec /path"
    size_t entries = 0;
    size_t bytes = 0;
    uint64_t dropped = 0;         // dropped for its bounds since the monitor started
    uint64_t corrupt = 0;         // set aside as unreadable since the monitor started
    uint64_t writeFailures = 0;   // rounds whose write of the outbox failed
    size_t unwritten = 0;         // entries waiting in memory only, their write failed
    double lastWriteSeconds = 0;  // the last round's write and sync of the outbox
};

struct RoundFigures {
    std::chrono::system_clock::time_point endedAt;  // when the round ended
    double startedAt = 0;                           // seconds since the epoch
    double durationSeconds = 0;                     // how long the round took
    double intervalSeconds = 0;                     // the monitor's check interval
    // Whether the resource-monitoring service answered the rules that need it (system and
    // volume), or none when no such rule was measured in the round.
    std::optional<bool> resourceMonitorAnswered;
    bool serviceAnswered = false;  // the resource-monitoring service answered at its socket
    std::string appliance;         // the appliance's name: --appliance, or the host name
    std::string version;           // the tool's version
    // The history on disk: updates that failed since the monitor started, and the rules
    // whose last update failed. Known only when the monitor keeps the history.
    std::optional<std::uint64_t> historyWriteFailures;
    // How long the round's write of the history took on the round's thread.
    std::optional<double> historyWriteSeconds;
    size_t historyFailingRules = 0;
    // The history's writer: updates never handed to rrdcached (down, hung or too slow), its
    // backlog, and its own time on the rounds' batches (history_writer.h).
    std::uint64_t historyLostUpdates = 0;
    std::uint64_t historyQueuedUpdates = 0;
    std::uint64_t historyBatchesInFlight = 0;
    double historyLastBatchSeconds = 0;
    double historyBatchSeconds = 0;
    std::uint64_t historyBatches = 0;
    std::vector<RuleFigures> rules;
    std::vector<OutboxFigures> outboxes;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_ROUND_FIGURES_H
