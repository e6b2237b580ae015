/*
 * Finds what changed between rounds of checks, keeps the alerts that stand, and gives events their
 * texts and links. EventDetector compares each round with what it remembers of every rule and
 * reports the changes; its standing() lists the reached rules with the start times that detect()
 * recorded, so detect() has to run first on the same report. WatcherAlerts follows the monitor's
 * own conditions in the same spirit and keeps a passed one for a while as resolved. EventLog holds
 * the recent events under a mutex; the detector and the watcher alerts take no lock here.
 */
#include "events.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "measure.h"
#include "objects.h"
#include "output.h"
#include "rules_export.h"
#include "text.h"
#include "units.h"

namespace zpe::monitor {

namespace {

// One table serves both directions, eventTypeName and eventTypeFromName, so the names must stay
// distinct: the first match wins.
struct TypeName {
    EventType type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {EventType::Reached, "reached"},
    {EventType::Cleared, "cleared"},
    {EventType::NoValue, "no_value"},
    {EventType::Value, "value"},
    {EventType::ServiceDown, "service_down"},
    {EventType::ServiceUp, "service_up"},
    {EventType::Heartbeat, "heartbeat"},
    {EventType::Stalled, "stalled"},
    {EventType::OutboxDropping, "outbox_dropping"},
};

// How long a watcher's alert that has passed is still handed on, resolved: more than the
// longest pause between two resends of the standing alerts.
constexpr std::chrono::minutes kOverKept{10};
// How long an outbox's drop keeps its alert up.
constexpr std::chrono::minutes kDropWindow{10};

// Control characters as \xNN, so that a hostile name keeps the message on one line, and a
// byte that is not UTF-8 as its JSON form has it ("\xff", whose backslash is then \x5c), so
// that an event and its outbox entry read the same.
std::string oneLine(const std::string& raw) {
    const std::string text = tools::isValidUtf8(raw) ? raw : tools::escapeNonUtf8(raw);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters below; the cast keeps UTF-8 text whole.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so that an escape cannot be confused with the same
        // characters in a name: a line feed gives \x0a, while a name's own \x0a gives \x5cx0a.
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

}  // namespace

// These events concern the monitor, its service or its outboxes and carry no rule. eventMessage
// branches on this test, so a new type of that sort must be added here or it gets a rule's wording
// with empty names.
bool isWatcherEvent(EventType type) {
    return type == EventType::ServiceDown || type == EventType::ServiceUp ||
           type == EventType::Heartbeat || type == EventType::Stalled ||
           type == EventType::OutboxDropping;
}

// JSON strings have to be valid UTF-8. Valid text goes in unchanged, so the escaping touches just
// the values that could not be written otherwise.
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

// An unknown name gives none rather than a default, which leaves the decision to the caller.
std::optional<EventType> eventTypeFromName(const std::string& name) {
    for (const TypeName& entry : kTypeNames) {
        if (name == entry.name) {
            return entry.type;
        }
    }
    return std::nullopt;
}

void SeverityTable::set(const std::string& assignment) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) {
        throw tools::UsageError("--severity: '" + assignment + "' is not LEVEL=SEVERITY");
    }
    const std::string levelText = assignment.substr(0, equals);
    int level = 0;
    const auto [end, error] =
        std::from_chars(levelText.data(), levelText.data() + levelText.size(), level);
    // The whole text has to be the number: from_chars alone would accept "1x" as 1. A level that
    // does not fit an int is refused as well.
    if (levelText.empty() || error != std::errc() || end != levelText.data() + levelText.size()) {
        throw tools::UsageError("--severity: '" + levelText + "' is not a level");
    }
    // All that follows the first '=' is the name, so "1=a=b" is refused below, '=' not being among
    // the characters allowed.
    const std::string name = assignment.substr(equals + 1);
    constexpr size_t kLongest = 32;
    const bool plain = !name.empty() && name.size() <= kLongest &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
                       });
    if (!plain) {
        throw tools::UsageError("--severity: '" + name +
                                "' is not 1 to 32 letters, digits, '_', '-' or '.'");
    }
    // Three slots, for levels up to 0, for 1 and for 2 and up: "-3=low" also sets level 0, and
    // "7=page" also sets level 2. The table changes after all checks, so a throw leaves it as it
    // was.
    _byLevel[level <= 0 ? 0 : (level == 1 ? 1 : 2)] = name;
}

// Chooses the slot by the same expression as set(); the two must change together.
const std::string& SeverityTable::of(int level) const {
    return _byLevel[level <= 0 ? 0 : (level == 1 ? 1 : 2)];
}

// Works byte by byte and keeps the unreserved characters of a URL: "a/b c" becomes "a%2Fb%20c",
// and a two-byte UTF-8 letter becomes two escapes.
std::string urlEncoded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            char escaped[4];
            // Without the cast, a negative char would be widened to an int and print as FFFFFFC3
            // rather than C3, which the buffer of four would cut to a wrong escape.
            std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    return out;
}

// ServiceDown and ServiceUp share a name because the one becomes the other when the alert ends,
// and a resolved alert must carry the name under which it was raised.
std::string eventAlertName(const Event& event) {
    switch (event.type) {
        case EventType::ServiceDown:
        case EventType::ServiceUp:
            return "ZantoPerfEventResourceMonitorDown";
        case EventType::Heartbeat:
            return "ZantoPerfEventHeartbeat";
        case EventType::Stalled:
            return "ZantoPerfEventMonitorStalled";
        case EventType::OutboxDropping:
            return "ZantoPerfEventOutboxDropping";
        default:
            return alertName(event.kind, event.resource);
    }
}

namespace {

// "62 %", "no value".
std::string valueText(const Event& event) {
    const std::string unit = event.unit.empty() ? "" : " " + event.unit;
    return event.value ? tools::formatValue(*event.value) + unit : "no value";
}

std::string thresholdText(int threshold, const Event& event) {
    return std::to_string(threshold) + (event.unit.empty() ? "" : " " + event.unit);
}

// Called for watcher events alone. The default case therefore serves OutboxDropping, the one
// watcher type without a case of its own and the one whose text needs `receiver`.
std::string watcherMessage(const Event& event) {
    const std::string subject = event.appliance + ": ";
    switch (event.type) {
        case EventType::ServiceDown:
            return subject + "the resource-monitoring service does not answer";
        case EventType::ServiceUp:
            return subject + "the resource-monitoring service answers again";
        case EventType::Heartbeat:
            return subject + "the performance-event monitor runs";
        case EventType::Stalled:
            return subject + "the performance-event monitor's rounds have stalled";
        default:
            return subject + "the outbox of " + event.receiver +
                   " dropped events, oldest first, as it was full";
    }
}

}  // namespace

std::string runbookUrl(const std::string& pattern, const Event& event) {
    if (pattern.empty()) {
        return "";
    }
    // The fields named here must be set in the event before the call, the type included, as the
    // alert's name depends on it.
    const std::pair<const char*, std::string> fields[] = {
        {"{appliance}", event.appliance},
        {"{rule}", event.rule},
        {"{kind}", event.kind},
        {"{object}", event.object},
        {"{resource}", event.resource},
        {"{level}", std::to_string(event.level)},
        {"{alertname}", eventAlertName(event)},
    };
    std::string out;
    // A single pass over the pattern: a value put in is not searched again, so an object named
    // "{rule}" stays text. With level 2, "{level}/{other}" gives "2/{other}", as an unknown
    // placeholder is copied character by character.
    for (size_t at = 0; at < pattern.size();) {
        const auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) {
            return pattern.compare(at, std::strlen(f.first), f.first) == 0;
        });
        if (field == std::end(fields)) {
            out += pattern[at++];
            continue;
        }
        // Encoded, so that a field can neither leave its place in the URL nor add to it.
        out += urlEncoded(field->second);
        at += std::strlen(field->first);
    }
    return out;
}

std::string ruleOnPageUrl(const std::string& externalUrl, const std::string& rule) {
    if (externalUrl.empty()) {
        return "";
    }
    std::string base = externalUrl;
    // All trailing slashes go, so that a base with none, one or two of them gives the same link,
    // with one slash before "#rule=".
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/#rule=" + urlEncoded(rule);
}

std::string eventMessage(const Event& event) {
    if (isWatcherEvent(event.type)) {
        return oneLine(watcherMessage(event));
    }
    // The blank before the object goes with it: an empty object gives "kind: resource", not "kind
    // : resource".
    std::string subject = event.appliance + ": " + event.kind +
                          (event.object.empty() ? "" : " " + event.object) + ": " + event.resource +
                          " (rule " + event.rule + ")";
    const std::string value = valueText(event);
    const std::string threshold = thresholdText(event.threshold, event);
    switch (event.type) {
        case EventType::Reached:
            subject += " reached: " + value + ", at or above " + threshold;
            break;
        case EventType::Cleared:
            subject += " cleared: " + value + ", below " + threshold;
            // A threshold changed while the rule stood reached: the one that it had crossed.
            if (event.crossedThreshold && *event.crossedThreshold != event.threshold) {
                subject +=
                    " (reached at or above " + thresholdText(*event.crossedThreshold, event) + ")";
            }
            break;
        case EventType::NoValue:
            subject += " has no value: " + event.reason;
            break;
        default:
            subject += " has a value again: " + value;
            break;
    }
    // Escaped once, over the finished text. Escaping a part earlier would escape its backslashes a
    // second time.
    return oneLine(subject);
}

// Describes the condition and not the single reading: neither the value nor the time is in the
// text, so it stays the same from round to round while the rule is unchanged.
std::string eventDetails(const Event& event) {
    switch (event.type) {
        case EventType::ServiceDown:
        case EventType::ServiceUp:
            return oneLine("The monitor on " + event.appliance +
                           " gets no answer from the resource-monitoring service: the rules on "
                           "the system and on volumes have no value, and keep their marks.");
        case EventType::Heartbeat:
            return oneLine("Always firing while the monitor on " + event.appliance +
                           " runs its rounds: route it to a dead man's switch, which calls "
                           "when it stops.");
        case EventType::Stalled:
            return oneLine("The monitor on " + event.appliance +
                           " has started no round for more than three of its intervals: the "
                           "rules are checked late, or not at all.");
        case EventType::OutboxDropping:
            return oneLine("The outbox of " + event.receiver + " on " + event.appliance +
                           " was full and dropped its oldest events: the receiver has been "
                           "unreachable for long.");
        default:
            break;
    }
    std::string text = event.kind + (event.object.empty() ? "" : " " + event.object);
    if (!event.displayName.empty()) {
        text += " (" + event.displayName + ")";
    }
    if (!event.description.empty()) {
        text += ": " + event.description;
    }
    // A max_retry below 1 counts as 1, and a negative min_check as 0, as the policy has it.
    text += ". Reached at or above " + thresholdText(event.threshold, event) + " on " +
            std::to_string(std::max(event.maxRetry, 1)) + " consecutive checks, " +
            std::to_string(std::max(event.minCheck, 0)) + " s apart.";
    return oneLine(text);
}

Event EventDetector::ruleEvent(EventType type, const RuleFigures& figures,
                               std::chrono::system_clock::time_point time) const {
    const RuleDescription& rule = *figures.rule;
    Event event;
    event.type = type;
    event.time = time;
    // A first assumption, right for an event that begins now. detectRule replaces it for a cleared
    // rule and standing() for one reached earlier.
    event.since = time;
    event.appliance = _appliance;
    event.rule = rule.name;
    event.kind = rule.kindName;
    event.object = rule.object;
    event.resource = rule.resourceName;
    event.level = rule.level;
    event.value = figures.measurement.value;
    event.threshold = rule.threshold;
    event.unit = rule.unit;
    // The reason is filled only without a value, so a reason in a rule's event means that the
    // measurement gave none.
    if (!figures.measurement.value) {
        event.reason = figures.measurement.reason.text;
        event.reasonCode = tools::causeName(figures.measurement.reason.cause);
    }
    event.description = rule.description;
    event.displayName = rule.displayName;
    event.severity = _texts.severities.of(rule.level);
    event.maxRetry = rule.maxRetry;
    event.minCheck = rule.minCheck;
    // The links come last, since runbookUrl reads the names, the level and the type set above.
    event.runbookUrl = runbookUrl(_texts.runbookTemplate, event);
    event.generatorUrl = ruleOnPageUrl(_texts.externalUrl, event.rule);
    return event;
}

void EventDetector::detectService(const RoundFigures& report, std::vector<Event>& events) {
    // Until a first answer is known, the service counts as answering: a first round without an
    // answer gives ServiceDown, a first round with one gives nothing.
    if (report.resourceMonitorAnswered &&
        report.resourceMonitorAnswered != _serviceAnswered.value_or(true)) {
        Event event;
        event.type =
            *report.resourceMonitorAnswered ? EventType::ServiceUp : EventType::ServiceDown;
        event.time = report.endedAt;
        event.since = report.endedAt;
        event.appliance = _appliance;
        event.severity = "critical";
        events.push_back(std::move(event));
    }
    // A round that did not ask keeps the last known state, so down, not asked, down is reported
    // once and not twice.
    if (report.resourceMonitorAnswered) {
        _serviceAnswered = report.resourceMonitorAnswered;
    }
}

void EventDetector::detectRule(const RuleFigures& rule, std::chrono::system_clock::time_point time,
                               Last& last, std::vector<Event>& events) const {
    // A rule not checked in this round says nothing about its value; without this test it could be
    // reported as having lost it.
    if (rule.checked) {
        const bool hasValue = rule.measurement.value.has_value();
        if (hasValue != last.hadValue) {
            events.push_back(
                ruleEvent(hasValue ? EventType::Value : EventType::NoValue, rule, time));
        }
        last.hadValue = hasValue;
    }
    // With no earlier state known, the rule's mark stands in for it, so that a rule already marked
    // as reached is not announced again after a restart.
    if (!last.reached) {
        last.reached = rule.startMark;
    }
    // Both sides must be known. From false to true gives Reached, true again gives nothing, and
    // back to false gives Cleared; a first state with nothing to compare it with is just
    // remembered.
    if (rule.state && last.reached && *rule.state != *last.reached) {
        Event event = ruleEvent(*rule.state ? EventType::Reached : EventType::Cleared, rule, time);
        if (*rule.state) {
            // Start and threshold are kept from the crossing, because the rule's threshold may be
            // another by the time it clears. The Cleared event carries both.
            last.since = time;
            last.threshold = rule.rule->threshold;
        } else {
            event.since = last.since;
            event.crossedThreshold = last.threshold;
        }
        events.push_back(std::move(event));
    }
    // An unknown state leaves the last known one in place, so true, unknown, true does not give a
    // second Reached.
    if (rule.state) {
        last.reached = rule.state;
    }
}

std::vector<Event> EventDetector::detect(const RoundFigures& report) {
    std::vector<Event> events;
    detectService(report, events);
    // Counted up before the loop, so that the number marks the rules of this round and no entry
    // left from an earlier one matches it in the sweep below.
    ++_round;
    // A new rule's entry assumes that it had a value, so a first check without one gives NoValue
    // at once. Its start is this round's end, the earliest time known for a rule whose mark
    // already stands.
    for (const RuleFigures& rule : report.rules) {
        // The name is copied only for a rule seen for the first time.
        const auto [at, added] = _rules.try_emplace(
            rule.rule->name, Last{rule.startMark, true, report.endedAt, rule.rule->threshold});
        detectRule(rule, report.endedAt, at->second, events);
        at->second.seenInRound = _round;
    }
    // A rule that left the rounds is forgotten: back again, it starts from its mark.
    for (auto it = _rules.begin(); it != _rules.end();) {
        // erase returns the next entry; stepping on from an erased iterator would be undefined.
        it = it->second.seenInRound == _round ? std::next(it) : _rules.erase(it);
    }
    return events;
}

// Lists every reached rule each time it is called, not just the changes, so that alerts can be
// sent again while they last. It changes nothing in the detector.
std::vector<Event> EventDetector::standing(const RoundFigures& report) const {
    std::vector<Event> events;
    for (const RuleFigures& rule : report.rules) {
        const auto found = _rules.find(rule.rule->name);
        // An unknown state counts as not reached here, although detectRule keeps the earlier
        // state. A rule that detect() has not seen has no start time and is left out.
        if (rule.state.value_or(false) && found != _rules.end()) {
            Event event = ruleEvent(EventType::Reached, rule, report.endedAt);
            event.since = found->second.since;
            events.push_back(std::move(event));
        }
    }
    return events;
}

// Each key is absent, active or ended. With a condition seen at 12:00 and gone at 12:05, the alert
// is active from 12:00, ended at 12:05, and removed by the first call for its key after 12:15.
void WatcherAlerts::track(const std::string& key, bool holds, Event event,
                          std::chrono::system_clock::time_point now) {
    auto found = _alerts.find(key);
    if (holds) {
        // A condition that returns while its ended alert is still kept begins a new alert with a
        // new start; the assignment replaces the ended entry. While the alert is active, the event
        // passed in is dropped and just the time moves on.
        if (found == _alerts.end() || !found->second.active) {
            event.since = now;
            found = _alerts.insert_or_assign(key, Raised{std::move(event), true, {}}).first;
        }
        found->second.event.time = now;
        return;
    }
    if (found == _alerts.end()) {
        return;
    }
    Raised& raised = found->second;
    if (raised.active) {
        // Resolved at the round that found it gone.
        raised.active = false;
        raised.event.over = true;
        // The service's alert has a type of its own for its end; the other types stay as they are
        // and show the end by `over`.
        if (raised.event.type == EventType::ServiceDown) {
            raised.event.type = EventType::ServiceUp;
        }
        raised.event.time = now;
        raised.endedAt = now;
    } else if (now - raised.endedAt > kOverKept) {
        _alerts.erase(found);
    }
}

// Updates the alerts as well as listing them, so it belongs once in each round, with the rounds in
// order of time.
std::vector<Event> WatcherAlerts::standing(const RoundFigures& report, double intervalSeconds,
                                           const std::vector<OutboxFigures>& outboxes) {
    // The round's end serves as the clock throughout, which keeps these alerts in step with the
    // rule events of the same report.
    const auto now = report.endedAt;
    const auto watcherEvent = [&](EventType type, const char* severity) {
        Event event;
        event.type = type;
        event.time = event.since = now;
        event.appliance = _appliance;
        event.severity = severity;
        event.runbookUrl = runbookUrl(_texts.runbookTemplate, event);
        return event;
    };
    // Its condition always holds, so the heartbeat keeps the start of the first round while its
    // time moves on with each one.
    track("heartbeat", true, watcherEvent(EventType::Heartbeat, "none"), now);
    // A round that asked the service nothing leaves its alert as it was.
    if (report.resourceMonitorAnswered) {
        track("service", !*report.resourceMonitorAnswered,
              watcherEvent(EventType::ServiceDown, "critical"), now);
    }
    // With an interval of 60 s, a round of 181 s counts as stalled and one of exactly 180 s does
    // not. An interval of 0 or less turns the check off.
    constexpr double kStalledIntervals = 3.0;
    // A round that a stop made long says nothing of the monitor's work: the stop is seen
    // from outside (the scrapes fail, the heartbeat pauses), and the thawed monitor works
    // as before.
    track("stalled",
          intervalSeconds > 0 && !report.stoppedMeanwhile &&
              report.durationSeconds > kStalledIntervals * intervalSeconds,
          watcherEvent(EventType::Stalled, "critical"), now);
    for (const OutboxFigures& outbox : outboxes) {
        // The first count seen for a receiver is just the base, so drops from before are not
        // reported. A count that went down becomes the new base too: after 5, 7 is a drop, while 2
        // is not.
        const auto last = _dropped.find(outbox.receiver);
        if (last != _dropped.end() && outbox.dropped > last->second) {
            _lastDrop[outbox.receiver] = now;
        }
        _dropped[outbox.receiver] = outbox.dropped;
        // The window starts again with each drop: drops at 12:00 and 12:08 hold the alert until
        // 12:18, when the difference is no longer below 10 minutes.
        const auto drop = _lastDrop.find(outbox.receiver);
        Event event = watcherEvent(EventType::OutboxDropping, "warning");
        event.receiver = outbox.receiver;
        // Up from a drop until 10 minutes have passed without one.
        track("outbox " + outbox.receiver,
              drop != _lastDrop.end() && now - drop->second < kDropWindow, std::move(event), now);
    }
    // Ended alerts are listed as well, marked by `over`, so that a receiver hears of the end and
    // need not wait for the alert to time out.
    std::vector<Event> events;
    events.reserve(_alerts.size());
    for (const auto& [key, raised] : _alerts) {
        events.push_back(raised.event);
    }
    return events;
}

// The caller must hold _mutex. Removal goes from the front alone, so it counts on events being
// added in order of time: an old event behind a newer one stays until that one goes.
void EventLog::dropOld(std::chrono::system_clock::time_point now) {
    while (!_events.empty() &&
           (_events.size() > _maxEvents || _events.front().time < now - _maxAge)) {
        _events.pop_front();
    }
}

void EventLog::add(const std::vector<Event>& events) {
    const std::lock_guard<std::mutex> lock(_mutex);
    _events.insert(_events.end(), events.begin(), events.end());
    // Trimmed after the insertion, so that a batch larger than the limit keeps its newest events.
    // Nothing is trimmed between additions, so a quiet log may hold events past the age limit.
    dropOld(std::chrono::system_clock::now());
}

Json::Value EventLog::since(std::chrono::system_clock::time_point since) const {
    Json::Value document(Json::objectValue);
    // Set even when nothing matches, so that the reader finds an empty array rather than a missing
    // member.
    Json::Value& list = document["events"] = Json::Value(Json::arrayValue);
    const std::lock_guard<std::mutex> lock(_mutex);
    for (const Event& event : _events) {
        // The bound is inclusive: an event at exactly `since` is returned, and a reader that asks
        // again from its last event's time gets that event once more.
        if (event.time >= since) {
            list.append(eventToJson(event));
        }
    }
    return document;
}

size_t EventLog::size() const {
    // A size read without the lock could race with an add() on another thread.
    const std::lock_guard<std::mutex> lock(_mutex);
    return _events.size();
}

}  // namespace zpe::monitor
