#ifndef ZPE_MONITOR_EVENTS_H
#define ZPE_MONITOR_EVENTS_H

// The monitor's events: each transition of a rule (reached, cleared, its value gone with
// the reason, its value back) and of the resource-monitoring service (down, back), found
// by comparing one round with the one before. They are what reaches a person: the journal
// (event_journal.h), the event log served at /api/v1/events, and the deliveries
// (delivery.h) read them.

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "round_figures.h"

namespace zpe::monitor {

enum class EventType {
    Reached,      // not reached -> reached
    Cleared,      // reached -> not reached
    NoValue,      // a value -> no value, with the reason
    Value,        // no value -> a value
    ServiceDown,  // the resource-monitoring service stopped answering
    ServiceUp,    // and answers again
    // The watcher's own alerts, handed to the deliveries as standing events only (never
    // logged, never queued): they stand while their condition does.
    Heartbeat,       // the monitor runs its rounds
    Stalled,         // the last round took more than three intervals
    OutboxDropping,  // a delivery's outbox dropped events lately
};

// "reached", "cleared", "no_value", "value", "service_down", "service_up", "heartbeat",
// "stalled", "outbox_dropping".
const char* eventTypeName(EventType type);
std::optional<EventType> eventTypeFromName(const std::string& name);
// The events of the resource-monitoring service and the watcher's own alerts, which carry
// no rule.
bool isWatcherEvent(EventType type);

// The severity that each level of a rule gives its alerts, from both paths alike (the box
// exposes it with each rule, and the fleet's rules read it there): "info" for level 0 and
// below, "warning" for 1, "critical" for 2 and above, unless `--severity` says otherwise.
class SeverityTable {
  public:
    // "2=page", "0=none": a level and a severity of 1 to 32 letters, digits, '_', '-' or
    // '.'. Throws UsageError.
    void set(const std::string& assignment);
    const std::string& of(int level) const;

  private:
    std::string _byLevel[3] = {"info", "warning", "critical"};  // levels <= 0, 1, >= 2
};

// What the texts of an event carry beyond the event itself, set once from the command line.
struct EventTexts {
    SeverityTable severities;
    // --runbook-url: a URL with {appliance}, {rule}, {kind}, {object}, {resource}, {level}
    // and {alertname} in it, each replaced by the rule's field, percent-encoded; empty for
    // none.
    std::string runbookTemplate;
    // --external-url: where a person reaches this monitor's page ("https://appl7:9464");
    // empty when not known.
    std::string externalUrl;
};

struct Event {
    EventType type = EventType::Reached;
    std::chrono::system_clock::time_point time;  // when the round that found it ended
    std::string appliance;
    // The rule; empty for the service's events.
    std::string rule;
    std::string kind;    // "service", ...; "unknown" for a type that the tool does not know
    std::string object;  // the object's name; empty where the kind takes none
    std::string resource;
    int level = 0;
    std::optional<double> value;  // the last value, in the rule's unit
    int threshold = 0;
    std::string unit;         // "%", "MiB", ...; empty where the kind measures nothing
    std::string reason;       // why there is no value, in a sentence
    std::string reasonCode;   // the same as a word ("service_down")
    std::string description;  // the rule's free text
    std::string displayName;  // a service's display name, where it has one
    std::string severity;     // the level's severity (SeverityTable)
    int maxRetry = 1;         // consecutive checks at or above the threshold to reach it
    int minCheck = 0;         // seconds between two checks
    // A cleared rule: the threshold that it had crossed when it was reached, which a change
    // of the threshold may have moved since.
    std::optional<int> crossedThreshold;
    std::string runbookUrl;    // the runbook's URL from --runbook-url, or empty
    std::string generatorUrl;  // the rule on the monitor's page, from --external-url, or empty
    std::string receiver;      // an outbox's delivery (OutboxDropping), or empty
    // A watcher's alert whose condition has passed: it is sent resolved for a while.
    bool over = false;
    // The rule's alert as it was first sent: the time it was reached (for the
    // Alertmanager's startsAt of a cleared rule), or the event's own time.
    std::chrono::system_clock::time_point since;
};

// "appl1: service web: cpu (rule 3_web_0_1) reached: 62 %, at or above 50 %": one line,
// every byte that could break it (a control character) written as \xNN. The summary of
// the event wherever it goes: the journal's message, ZPE_MESSAGE, the alert's summary.
std::string eventMessage(const Event& event);
// What the rule is and what its state means: the object's display name, the rule's own
// description, and what "reached" takes (checks, their interval). The alert's
// description, ZPE_DETAILS.
std::string eventDetails(const Event& event);
// The name of the alert that the event raises or resolves, the same from both paths:
// "ZantoPerfEventServiceCpu" for a rule, "ZantoPerfEventResourceMonitorDown",
// "ZantoPerfEventHeartbeat", ... for the watcher's.
std::string eventAlertName(const Event& event);
// `text` percent-encoded for a URL's path or query: all but A-Z a-z 0-9 - . _ ~.
std::string urlEncoded(const std::string& text);
// The runbook's URL for the event's rule: `pattern` (--runbook-url) with each of
// {appliance}, {rule}, {kind}, {object}, {resource}, {level} and {alertname} replaced by
// the field, percent-encoded; empty for no pattern.
std::string runbookUrl(const std::string& pattern, const Event& event);
// "https://appl7:9464/#rule=3_web_0_1": the rule on the monitor's page at `externalUrl`
// (--external-url); empty when that is not known.
std::string ruleOnPageUrl(const std::string& externalUrl, const std::string& rule);

// A name as JSON text: a byte that is not UTF-8 written "\xff", as the tool's other JSON
// has it, so that the document stays valid and the byte stays visible.
Json::Value jsonText(const std::string& value);

// The event as JSON, the one form of the log, the API, the outbox and --notify-exec; a
// byte of a name that is not UTF-8 is written "\xff". Both follow the table of an event's
// fields (event_fields.h).
Json::Value eventToJson(const Event& event);
// The event back from eventToJson's form; none when a member is missing or malformed.
std::optional<Event> eventFromJson(const Json::Value& json);

// The transitions between the rounds it is fed.
class EventDetector {
  public:
    explicit EventDetector(std::string appliance, EventTexts texts = {})
        : _appliance(std::move(appliance)), _texts(std::move(texts)) {}

    // The events of `report` against the rounds before, in the order: the service, then
    // each rule in the round's order, its value before its state. A rule seen for the
    // first time starts from the mark that the monitor found for it, and from a value, so
    // that a restart repeats no transition and a rule that has none from the start says so.
    std::vector<Event> detect(const RoundFigures& report);
    // The rules reached as the last round left them, as reached events with the time each
    // was reached (or first seen reached): what stands, for a receiver that repeats it.
    std::vector<Event> standing(const RoundFigures& report) const;

  private:
    struct Last {
        std::optional<bool> reached;
        bool hadValue = true;
        std::chrono::system_clock::time_point since;  // when it was reached
        int threshold = 0;                            // the threshold it crossed then
        std::uint64_t seenInRound = 0;                // the last round that had the rule
    };
    Event ruleEvent(EventType type, const RuleFigures& rule,
                    std::chrono::system_clock::time_point time) const;
    // A change of the resource-monitoring service's answer since the last round.
    void detectService(const RoundFigures& report, std::vector<Event>& events);
    // The events of one rule in a round that ended at `time`, against its `last` state,
    // which it updates.
    void detectRule(const RuleFigures& rule, std::chrono::system_clock::time_point time, Last& last,
                    std::vector<Event>& events) const;

    std::string _appliance;
    EventTexts _texts;
    std::map<std::string, Last> _rules;
    std::uint64_t _round = 0;  // the rounds detected so far
    std::optional<bool> _serviceAnswered;
};

// The watcher's own alerts on the direct path, as standing events (Delivery::offer): the
// heartbeat while the monitor runs its rounds, the resource-monitoring service while it does
// not answer, a round that took more than three intervals, and an outbox that dropped events
// within the last 10 minutes. An alert whose condition has passed stands on as `over` for
// 10 minutes, so that a receiver that repeats the standing ones sends it resolved.
class WatcherAlerts {
  public:
    WatcherAlerts(std::string appliance, EventTexts texts)
        : _appliance(std::move(appliance)), _texts(std::move(texts)) {}

    // The alerts that stand after the round of `report`, with the outboxes as it left them.
    std::vector<Event> standing(const RoundFigures& report, double intervalSeconds,
                                const std::vector<OutboxFigures>& outboxes);

  private:
    struct Raised {
        Event event;
        bool active = false;
        std::chrono::system_clock::time_point endedAt;  // when it passed, once over
    };
    // Raises or keeps the alert under `key` while `holds`, ends it when it stops, and
    // forgets it 10 minutes later.
    void track(const std::string& key, bool holds, Event event,
               std::chrono::system_clock::time_point now);

    std::string _appliance;
    EventTexts _texts;
    std::map<std::string, Raised> _alerts;
    std::map<std::string, std::uint64_t> _dropped;  // each outbox's count at the last round
    // When each outbox last dropped events.
    std::map<std::string, std::chrono::system_clock::time_point> _lastDrop;
};

// The events of the last hours, in memory, bounded in count and age; safe from several
// threads (the listener reads while the monitor adds).
class EventLog {
  public:
    static constexpr size_t kDefaultMaxEvents = 10000;
    static constexpr std::chrono::hours kDefaultMaxAge{6};

    explicit EventLog(size_t maxEvents = kDefaultMaxEvents,
                      std::chrono::seconds maxAge = kDefaultMaxAge)
        : _maxEvents(maxEvents), _maxAge(maxAge) {}

    void add(const std::vector<Event>& events);
    // The events at or after `since`, oldest first, as a JSON document {"events": [...]}.
    Json::Value since(std::chrono::system_clock::time_point since) const;
    size_t size() const;

  private:
    void dropOld(std::chrono::system_clock::time_point now);

    size_t _maxEvents;
    std::chrono::seconds _maxAge;
    mutable std::mutex _mutex;
    std::deque<Event> _events;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_EVENTS_H
