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
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "round.h"

namespace zpe::monitor {

enum class EventType {
    Reached,      // not reached -> reached
    Cleared,      // reached -> not reached
    NoValue,      // a value -> no value, with the reason
    Value,        // no value -> a value
    ServiceDown,  // the resource-monitoring service stopped answering
    ServiceUp,    // and answers again
};

// "reached", "cleared", "no_value", "value", "service_down", "service_up".
const char* eventTypeName(EventType type);
std::optional<EventType> eventTypeFromName(const std::string& name);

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
    // The rule's alert as it was first sent: the time it was reached (for the
    // Alertmanager's startsAt of a cleared rule), or the event's own time.
    std::chrono::system_clock::time_point since;
};

// "appl1: service web: cpu reached (62 % at or above 50 %)": one line, every byte that
// could break it (a control character) written as \xNN.
std::string eventMessage(const Event& event);

// A name as JSON text: a byte that is not UTF-8 written "\xff", as the tool's other JSON
// has it, so that the document stays valid and the byte stays visible.
Json::Value jsonText(const std::string& value);

// The event as JSON, the one form of the log, the API, the outbox and --notify-exec; a
// byte of a name that is not UTF-8 is written "\xff".
Json::Value eventToJson(const Event& event);
// The event back from eventToJson's form; none when a member is missing or malformed.
std::optional<Event> eventFromJson(const Json::Value& json);

// The transitions between the rounds it is fed.
class EventDetector {
  public:
    explicit EventDetector(std::string appliance) : _appliance(std::move(appliance)) {}

    // The events of `report` against the rounds before, in the order: the service, then
    // each rule in the round's order, its value before its state. A rule seen for the
    // first time starts from the mark that the monitor found for it, and from a value, so
    // that a restart repeats no transition and a rule that has none from the start says so.
    std::vector<Event> detect(const RoundReport& report);
    // The rules reached as the last round left them, as reached events with the time each
    // was reached (or first seen reached): what stands, for a receiver that repeats it.
    std::vector<Event> standing(const RoundReport& report) const;

  private:
    struct Last {
        std::optional<bool> reached;
        bool hadValue = true;
        std::chrono::system_clock::time_point since;  // when it was reached
    };
    Event ruleEvent(EventType type, const RuleOutcome& rule,
                    std::chrono::system_clock::time_point time) const;
    // A change of the resource-monitoring service's answer since the last round.
    void detectService(const RoundReport& report, std::vector<Event>& events);
    // The events of one rule in a round that ended at `time`, against its `last` state,
    // which it updates.
    void detectRule(const RuleOutcome& rule, std::chrono::system_clock::time_point time, Last& last,
                    std::vector<Event>& events) const;

    std::string _appliance;
    std::map<std::string, Last> _rules;
    std::optional<bool> _serviceAnswered;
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
