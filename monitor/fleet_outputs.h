#ifndef ZPE_MONITOR_FLEET_OUTPUTS_H
#define ZPE_MONITOR_FLEET_OUTPUTS_H

// The monitor's ways out besides its table: `--textfile-dir DIR` writes the exposition to
// DIR/zantoperfevent.prom after every round, for the node_exporter's textfile collector;
// `--listen ADDRESS:PORT` serves it, the rules, their history and the page (http_listener.h);
// and, unless --once or --no-history, the history on disk (history_writer.h).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "history_ring.h"
#include "history_writer.h"
#include "round_figures.h"

namespace zpe::monitor {

class HttpListener;

inline constexpr const char* kTextfileName = "zantoperfevent.prom";
// Where a listening monitor leaves its listener's URL, for `zantoperfevent events`.
inline constexpr const char* kListenerUrlFile = "/run/zanto/zantoperfevent-monitor.url";

// The ways out that the monitor's options ask for.
struct FleetOptions {
    std::optional<std::string> textfileDir;  // --textfile-dir DIR
    std::optional<std::string> listen;       // --listen ADDRESS:PORT
    std::optional<std::string> appliance;    // --appliance NAME; the host name when none
    std::optional<HistoryOptions> history;   // the history on disk, unless none is kept
};

// Whether the resource-monitoring service accepts a connection at its socket.
bool resourceMonitorAnswers();

class FleetOutputs {
  public:
    // Checks the options and starts the listener; throws UsageError or Failure. Prints the
    // listener's address on standard error.
    explicit FleetOutputs(const FleetOptions& options);
    ~FleetOutputs();
    FleetOutputs(const FleetOutputs&) = delete;
    FleetOutputs& operator=(const FleetOutputs&) = delete;

    // Whether any way out was asked for: the monitor builds a round's figures only then.
    bool active() const {
        return _textfileDir.has_value() || _listener != nullptr || _historyWriter != nullptr;
    }
    // --appliance NAME, or the host name.
    const std::string& appliance() const { return _appliance; }
    // Hands the round to every way out: the history on disk first, whose failures the
    // exposition then counts. A text file that cannot be written is reported on standard
    // error, once until it works again, and the monitor goes on. The round's duration is
    // taken anew after the history's write, from `started` (when the round began), so
    // that it covers all that the round cost but the text file's own write.
    void publish(RoundFigures round, std::chrono::steady_clock::time_point started);
    // Keeps the round's events in the log that the listener serves.
    void recordEvents(const std::vector<Event>& events);

  private:
    std::string _appliance;
    std::optional<std::string> _textfileDir;
    bool _textfileFailing = false;
    HistoryRing _history;
    EventLog _events;
    std::unique_ptr<HistoryWriter> _historyWriter;
    std::unique_ptr<HttpListener> _listener;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_FLEET_OUTPUTS_H
