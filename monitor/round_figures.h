#ifndef ZPE_MONITOR_ROUND_FIGURES_H
#define ZPE_MONITOR_ROUND_FIGURES_H

// What one round of the monitor measured and decided, as plain data: the one model of a
// round, made by the watcher (RuleWatcher::report) and completed by completeRound. The
// events and every output (the table, `monitor --json`, /api/v1/rules, the exposition,
// the page's data, the text file, the history) are functions of these records alone, never
// of the monitor's own state or of another output's text, so that they can be fed without
// a monitor (the tests and the benchmarks do) and the monitor can change how it works
// inside.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "rule_description.h"

namespace zpe::monitor {

// One rule in one round: what the rule is (described once, when the rules were loaded)
// and what the round found for it.
struct RuleFigures {
    std::shared_ptr<const RuleDescription> rule;
    // False until the rule's first measurement has ended: the live view shows
    // "measuring…" then, and `measurement` means nothing yet.
    bool checked = false;
    tools::Measurement measurement;  // the last one: a value with its unit and time, or a reason
    int run = 0;                     // consecutive checks at or above the threshold, up to now
    // The rule's state, or none while the rule-reached state could not be read yet;
    // `marked` when the segment holds it.
    std::optional<bool> state;
    // The mark that the monitor found in the rule-reached state when it began to watch the
    // rule, or none while it could not be read: where the rule's transitions start from.
    std::optional<bool> startMark;
    bool marked = false;
    // What the segment holds for the rule, as the monitor last read or wrote it: the mark
    // that the appliance's other readers see. None while it is not known (not read yet,
    // busy in this round), and in a round that is not for the fleet's outputs.
    std::optional<bool> segmentState;
    std::string note;  // why the state is not marked, or empty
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
    // The process was stopped and continued during the round (SIGSTOP and SIGCONT, a
    // debugger, a frozen control group): its length is the stop's, not the work's.
    bool stoppedMeanwhile = false;
    double intervalSeconds = 0;  // the monitor's check interval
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

// What a round's model says beside the watcher's report.
struct RoundSetting {
    double intervalSeconds = 0;  // 0 for a single round
    std::string appliance;       // --appliance NAME, or the host name
    // The round goes to the fleet's outputs: each rule's mark as the segment holds it (which
    // the appliance's other readers see too) is kept for them, and the resource-monitoring
    // service's socket is tried when no rule of the round asked the service. Without it,
    // no rule's `segmentState` is known and `serviceAnswered` says what the rules found.
    bool forFleet = false;
};

// Completes the watcher's report of a round with what the round's setting says.
void completeRound(RoundFigures& round, const RoundSetting& setting);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_ROUND_FIGURES_H
