#ifndef ZPE_MONITOR_MONITOR_H
#define ZPE_MONITOR_MONITOR_H

// The reference monitor as a service: it measures the enabled rules every interval,
// applies the default policy (policy.h), marks each rule in the shared rule-reached state
// under its section name (watcher.h) and hands each round to its outputs. One instance
// runs per machine; SIGHUP or any change of the rule file reloads the rules, and systemd
// hears of its readiness, reloads and stop.

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

#include "delivery.h"
#include "event_journal.h"
#include "fleet_outputs.h"
#include "outbox.h"
#include "round_figures.h"

namespace zpe::monitor {

inline constexpr double kDefaultIntervalSeconds = 5.0;

// Whether the table's rows are coloured by their state: on a terminal unless NO_COLOR is
// set (auto), always, or never.
enum class ColourChoice { Auto, Always, Never };

// What the monitor is asked to do; the command line builds it.
struct MonitorConfig {
    bool once = false;  // one round, no instance lock, then exit
    bool json = false;  // each round as JSON instead of the table
    // --output table|events|json; by default the table on a terminal (and for --once),
    // events elsewhere and on the journal's stream.
    std::optional<OutputMode> output;
    EventPriorities priorities;  // --priority LEVEL=PRIORITY
    // --severity LEVEL=SEVERITY, --runbook-url PATTERN, --external-url URL.
    EventTexts texts;
    std::vector<std::string> alertmanagers;  // --alertmanager URL
    std::optional<std::string> notifyExec;   // --notify-exec PROGRAM
    std::string outboxRoot = kOutboxRoot;
    OutboxLimits outboxLimits;
    DeliveryPauses deliveryPauses;
    bool wide = false;  // never cut the table to the terminal's width
    ColourChoice colour = ColourChoice::Auto;
    double intervalSeconds = kDefaultIntervalSeconds;
    FleetOptions fleet;
};

class MonitorService {
  public:
    explicit MonitorService(MonitorConfig config);

    // Runs rounds until SIGINT or SIGTERM (after one round with `once`), printing each to
    // `out`. Returns the exit status; throws UsageError or Failure when it cannot start.
    int run(std::FILE* out);

  private:
    MonitorConfig _config;
};

// Measures every enabled rule once, marks it in the rule-reached state as `monitor --once`
// does, and returns the round. Throws Failure when there is no enabled rule.
RoundFigures measureRulesOnce();

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_MONITOR_H
