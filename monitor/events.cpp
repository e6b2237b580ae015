/*
 * Turns the difference between one round and the state left by earlier rounds into events, gives
 * events their text and JSON forms, and keeps the recent ones in memory. EventDetector::detect
 * compares a report with _rules and _serviceAnswered and then updates both, so rounds have to be
 * fed in order and one at a time, as the detector takes no lock. standing reads the state that
 * detect left and belongs after it, with the same report. eventToJson and eventFromJson are two
 * halves of one form and have to change together. EventLog guards its deque with a mutex and hands
 * the events out through eventToJson.
 */
#include "events.h"

#include <cmath>
#include <cstdio>

#include "measure.h"
#include "objects.h"
#include "output.h"
#include "text.h"
#include "units.h"

namespace zpe::monitor {

namespace {

struct TypeName {
    EventType type;
    const char* name;
};
// Both directions of the name lookup read this table. The names go into the JSON form, so renaming
// one makes eventFromJson refuse entries written under the old name.
constexpr TypeName kTypeNames[] = {
    {EventType::Reached, "reached"},          {EventType::Cleared, "cleared"},
    {EventType::NoValue, "no_value"},         {EventType::Value, "value"},
    {EventType::ServiceDown, "service_down"}, {EventType::ServiceUp, "service_up"},
};

// Control characters as \xNN, so that a hostile name keeps the message on one line.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20, and turn every non-ASCII letter into escapes.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too (as \x5c), so that a name holding the four characters \x0a
        // cannot be confused with an escaped newline.
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

double epochSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// To the microsecond, which a double of seconds since the epoch holds exactly.
std::chrono::system_clock::time_point fromEpochSeconds(double seconds) {
    // Rounding rather than truncating matters: a product that lands just below a whole microsecond
    // would otherwise lose one on the way back from JSON.
    constexpr double kMicroseconds = 1e6;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(std::llround(seconds * kMicroseconds))));
}

}  // namespace

// This goes one way: eventFromJson reads the escaped text as it stands and does not restore the
// original bytes.
Json::Value jsonText(const std::string& value) {
    return tools::isValidUtf8(value) ? Json::Value(value)
                                     : Json::Value(tools::escapeNonUtf8(value));
}

const char* eventTypeName(EventType type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return "unknown";
}

std::optional<EventType> eventTypeFromName(const std::string& name) {
    for (const TypeName& entry : kTypeNames) {
        if (name == entry.name) {
            return entry.type;
        }
    }
    return std::nullopt;
}

// The service's events return early because they carry no rule, object or value. For a rule with
// threshold 50 and unit "%", the text ends in "at or above 50 %". oneLine runs over the finished
// text, so names, units and reasons are all covered by one pass.
std::string eventMessage(const Event& event) {
    std::string subject = event.appliance + ": ";
    switch (event.type) {
        case EventType::ServiceDown:
            return oneLine(subject + "the resource-monitoring service does not answer");
        case EventType::ServiceUp:
            return oneLine(subject + "the resource-monitoring service answers again");
        default:
            break;
    }
    subject += event.kind + (event.object.empty() ? "" : " " + event.object) + ": " +
               event.resource + " (rule " + event.rule + ")";
    const std::string unit = event.unit.empty() ? "" : " " + event.unit;
    const std::string value = event.value ? tools::formatValue(*event.value) + unit : "no value";
    const std::string threshold = std::to_string(event.threshold) + unit;
    switch (event.type) {
        case EventType::Reached:
            subject += " reached: " + value + ", at or above " + threshold;
            break;
        case EventType::Cleared:
            subject += " cleared: " + value + ", below " + threshold;
            break;
        case EventType::NoValue:
            subject += " has no value: " + event.reason;
            break;
        // Only Value gets here, since both service events have returned above.
        default:
            subject += " has a value again: " + value;
            break;
    }
    return oneLine(subject);
}

Json::Value eventToJson(const Event& event) {
    Json::Value json(Json::objectValue);
    json["event"] = eventTypeName(event.type);
    json["time"] = tools::formatUtcTime(event.time);
    json["time_seconds"] = epochSeconds(event.time);
    json["since_seconds"] = epochSeconds(event.since);
    json["appliance"] = jsonText(event.appliance);
    json["message"] = jsonText(eventMessage(event));
    // The service's events end here, without the rule members; eventFromJson stops at the same
    // point and does not ask for them.
    if (event.type == EventType::ServiceDown || event.type == EventType::ServiceUp) {
        return json;
    }
    json["rule"] = jsonText(event.rule);
    json["kind"] = jsonText(event.kind);
    json["object"] = jsonText(event.object);
    json["resource"] = jsonText(event.resource);
    json["level"] = event.level;
    // A missing value is written as an explicit null, so the member is there in either case.
    json["value"] = event.value ? Json::Value(*event.value) : Json::Value();
    json["threshold"] = event.threshold;
    json["unit"] = jsonText(event.unit);
    if (!event.reasonCode.empty()) {
        json["reason"] = event.reasonCode;
        json["reason_text"] = jsonText(event.reason);
    }
    json["description"] = jsonText(event.description);
    if (!event.displayName.empty()) {
        json["display_name"] = jsonText(event.displayName);
    }
    return json;
}

std::optional<Event> eventFromJson(const Json::Value& json) {
    // The object check has to come first, because looking up a member by name is not valid on an
    // array or a string. A missing member reads as null and so fails its type check.
    if (!json.isObject() || !json["event"].isString() || !json["time_seconds"].isNumeric() ||
        !json["appliance"].isString()) {
        return std::nullopt;
    }
    const std::optional<EventType> type = eventTypeFromName(json["event"].asString());
    if (!type) {
        return std::nullopt;
    }
    Event event;
    event.type = *type;
    event.time = fromEpochSeconds(json["time_seconds"].asDouble());
    // since_seconds is optional here: without it the event's own time stands in, the same default
    // that ruleEvent uses.
    event.since = json["since_seconds"].isNumeric()
                      ? fromEpochSeconds(json["since_seconds"].asDouble())
                      : event.time;
    event.appliance = json["appliance"].asString();
    if (*type == EventType::ServiceDown || *type == EventType::ServiceUp) {
        return event;
    }
    // These have to be present as strings but may be empty, as object is for a kind that takes
    // none.
    for (const char* member : {"rule", "kind", "object", "resource", "unit", "description"}) {
        if (!json[member].isString()) {
            return std::nullopt;
        }
    }
    if (!json["level"].isInt() || !json["threshold"].isInt() ||
        !(json["value"].isNull() || json["value"].isNumeric())) {
        return std::nullopt;
    }
    event.rule = json["rule"].asString();
    event.kind = json["kind"].asString();
    event.object = json["object"].asString();
    event.resource = json["resource"].asString();
    event.level = json["level"].asInt();
    event.threshold = json["threshold"].asInt();
    event.unit = json["unit"].asString();
    event.description = json["description"].asString();
    if (json["value"].isNumeric()) {
        event.value = json["value"].asDouble();
    }
    // The code and its sentence are taken as a pair or not at all, matching eventToJson, which
    // writes both or neither.
    if (json["reason"].isString() && json["reason_text"].isString()) {
        event.reasonCode = json["reason"].asString();
        event.reason = json["reason_text"].asString();
    }
    if (json["display_name"].isString()) {
        event.displayName = json["display_name"].asString();
    }
    return event;
}

// Fills in what the rule's outcome tells; since starts as the event's own time, and the callers
// replace it where the rule was reached earlier.
Event EventDetector::ruleEvent(EventType type, const RuleOutcome& rule,
                               std::chrono::system_clock::time_point time) const {
    Event event;
    event.type = type;
    event.time = time;
    event.since = time;
    event.appliance = _appliance;
    event.rule = rule.rule;
    event.kind = rule.kind != nullptr ? rule.kind->name : "unknown";
    event.object = rule.object;
    event.resource = tools::resourceName(rule.resource);
    event.level = rule.level;
    event.value = rule.measurement.value;
    event.threshold = rule.threshold;
    // A rule of unknown kind, or one whose resource is not measured for its kind, leaves the unit
    // empty, and eventMessage then prints bare numbers.
    if (rule.kind != nullptr && tools::measures(*rule.kind, rule.resource)) {
        event.unit = tools::unitSymbol(tools::unitOf(rule.kind->kind, rule.resource));
    }
    // This depends on the value, not on the event type, so a Cleared event without a value carries
    // the reason as well.
    if (!rule.measurement.value) {
        event.reason = rule.measurement.reason.text;
        event.reasonCode = tools::causeName(rule.measurement.reason.cause);
    }
    event.description = rule.description;
    event.displayName = rule.displayName;
    return event;
}

void EventDetector::detectService(const RoundReport& report, std::vector<Event>& events) {
    // With no earlier answer the service counts as up: a first round with an answer makes no
    // event, a first round without one makes ServiceDown. An empty result means not known and is
    // filtered out first, as it would compare unequal to true.
    if (report.resourceMonitorAnswered &&
        report.resourceMonitorAnswered != _serviceAnswered.value_or(true)) {
        Event event;
        event.type =
            *report.resourceMonitorAnswered ? EventType::ServiceUp : EventType::ServiceDown;
        event.time = report.time;
        event.since = report.time;
        event.appliance = _appliance;
        events.push_back(std::move(event));
    }
    // A round that does not know leaves the last answer in place, so down, unknown, up still gives
    // one ServiceUp.
    if (report.resourceMonitorAnswered) {
        _serviceAnswered = report.resourceMonitorAnswered;
    }
}

void EventDetector::detectRule(const RuleOutcome& rule, std::chrono::system_clock::time_point time,
                               Last& last, std::vector<Event>& events) const {
    // A rule that was not measured in this round says nothing about its value, so hadValue stays
    // as it was and no NoValue event appears.
    if (rule.measured) {
        const bool hasValue = rule.measurement.value.has_value();
        if (hasValue != last.hadValue) {
            events.push_back(
                ruleEvent(hasValue ? EventType::Value : EventType::NoValue, rule, time));
        }
        last.hadValue = hasValue;
    }
    if (!last.reached) {
        last.reached = rule.startMark;
    }
    // Both sides have to be known. If last.reached is still empty after taking the start mark, the
    // first result is stored below without an event.
    if (rule.reached && last.reached && *rule.reached != *last.reached) {
        Event event =
            ruleEvent(*rule.reached ? EventType::Reached : EventType::Cleared, rule, time);
        // Reached at 10:00 and cleared at 10:20 gives a Cleared event with time 10:20 and since
        // 10:00, which lets a receiver match it to the alert it closes.
        if (*rule.reached) {
            last.since = time;
        } else {
            event.since = last.since;
        }
        events.push_back(std::move(event));
    }
    // An unknown state does not overwrite the last known one: reached, unknown, not reached still
    // ends in a Cleared event.
    if (rule.reached) {
        last.reached = rule.reached;
    }
}

std::vector<Event> EventDetector::detect(const RoundReport& report) {
    std::vector<Event> events;
    detectService(report, events);
    // The state is rebuilt from this report's rules, so a rule that has left the round is
    // forgotten and starts afresh from its mark if it returns.
    std::map<std::string, Last> rules;
    for (const RuleOutcome& rule : report.rules) {
        auto found = _rules.find(rule.rule);
        // For a rule first seen already reached, the true start is not known, so since is this
        // round's time.
        Last last = found != _rules.end() ? found->second : Last{rule.startMark, true, report.time};
        detectRule(rule, report.time, last, events);
        rules[rule.rule] = last;
    }
    _rules = std::move(rules);
    return events;
}

std::vector<Event> EventDetector::standing(const RoundReport& report) const {
    std::vector<Event> events;
    for (const RuleOutcome& rule : report.rules) {
        const auto found = _rules.find(rule.rule);
        // Looking up the rule also leaves out one that detect has not yet seen, for which there is
        // no since to give.
        if (rule.reached.value_or(false) && found != _rules.end()) {
            Event event = ruleEvent(EventType::Reached, rule, report.time);
            event.since = found->second.since;
            events.push_back(std::move(event));
        }
    }
    return events;
}

// The caller holds _mutex. Removal works from the front and stops at the first event that is
// within both limits: with a limit of 3 and 5 fresh events, the two oldest go.
void EventLog::dropOld(std::chrono::system_clock::time_point now) {
    while (!_events.empty() &&
           (_events.size() > _maxEvents || _events.front().time < now - _maxAge)) {
        _events.pop_front();
    }
}

void EventLog::add(const std::vector<Event>& events) {
    const std::lock_guard<std::mutex> lock(_mutex);
    _events.insert(_events.end(), events.begin(), events.end());
    // Old events are dropped only on an add, so in a quiet period events past the maximum age stay
    // listed and counted until the next call.
    dropOld(std::chrono::system_clock::now());
}

Json::Value EventLog::since(std::chrono::system_clock::time_point since) const {
    Json::Value document(Json::objectValue);
    Json::Value& list = document["events"] = Json::Value(Json::arrayValue);
    const std::lock_guard<std::mutex> lock(_mutex);
    for (const Event& event : _events) {
        // The bound is inclusive: a client that asks again with the time of the last event it saw
        // gets that event once more.
        if (event.time >= since) {
            list.append(eventToJson(event));
        }
    }
    return document;
}

size_t EventLog::size() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _events.size();
}

}  // namespace zpe::monitor
