/*
 * Describes the fields of an event as rows of one constant table, and runs short loops over it to
 * turn an event into JSON and back, into journal fields, into environment variables, and into the
 * labels and annotations of an alert. The JSON, journal and alert forms start from an Event, while
 * the environment starts from JSON already made. A null name in a row keeps the field out of that
 * form, and a null reader means that the field is not read back. Row order matters in reading,
 * because some readers look at what an earlier row stored in the same Event.
 */
#include "event_fields.h"

#include <zantoutil/clock.h>
#include <zantoutil/json.h>

#include <cmath>

#include "measure.h"
#include "output.h"
#include "utc_time.h"

namespace zpe::monitor {

namespace {

// To the microsecond, which a double of seconds since the epoch holds exactly.
std::chrono::system_clock::time_point fromEpochSeconds(double seconds) {
    constexpr double kMicroseconds = 1e6;
    // Near 1.7e9 s, neighbouring doubles lie about 0.24 microseconds apart, so rounding to the
    // nearest whole microsecond gives back the one that was written.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(std::llround(seconds * kMicroseconds))));
}

// Null stands for "nothing to say": the rows that use this are optional, so eventToJson leaves the
// member out instead of writing an empty string.
Json::Value textOrNull(const std::string& text) {
    return text.empty() ? Json::Value() : jsonText(text);
}

// A text member that an event cannot do without.
template <std::string Event::*kField>
bool readText(const Json::Value& member, Event& ret_event) {
    // A missing member arrives here as null and is refused like one of a wrong type, which makes
    // eventFromJson give up the whole entry. An empty string passes.
    if (!member.isString()) {
        return false;
    }
    ret_event.*kField = member.asString();
    return true;
}

// A text member that an older monitor's entries may lack.
template <std::string Event::*kField>
bool readOptionalText(const Json::Value& member, Event& ret_event) {
    // A member of another type counts as missing too, so it empties the field and does not cost
    // the entry.
    ret_event.*kField = member.isString() ? member.asString() : "";
    return true;
}

// An integer that an event cannot do without. One that does not fit an int fails isInt() and is
// refused, so asInt() has nothing left to throw on.
template <int Event::*kField>
bool readInt(const Json::Value& member, Event& ret_event) {
    if (!member.isInt()) {
        return false;
    }
    ret_event.*kField = member.asInt();
    return true;
}

// The default belongs to the row, not to the type: an entry without max_retry reads as 1, one
// without min_check as 0.
template <int Event::*kField, int kDefault>
bool readOptionalInt(const Json::Value& member, Event& ret_event) {
    ret_event.*kField = member.isInt() ? member.asInt() : kDefault;
    return true;
}

// The member pointer is a template argument, so each instance is a plain function with nothing to
// capture, and the constant table can hold its address.
template <std::string Event::*kField>
Json::Value textJson(const Event& event) {
    return jsonText(event.*kField);
}

template <std::string Event::*kField>
std::string textOf(const Event& event) {
    return event.*kField;
}

template <int Event::*kField>
Json::Value intJson(const Event& event) {
    return event.*kField;
}

// Alert labels are strings, so a level of 3 has to leave here as "3"; the JSON form keeps the
// number through intJson.
template <int Event::*kField>
std::string intText(const Event& event) {
    return std::to_string(event.*kField);
}

using P = AlertPart;

// In the order of the environment of --notify-exec, which a program may print as it is;
// `time_seconds` before `since_seconds`, which falls back on it.
constexpr EventField kFields[] = {
    {"event", "ZPE_EVENT", "ZPE_EVENT", P::None, nullptr, false, false,
     [](const Event& e) { return Json::Value(eventTypeName(e.type)); },
     [](const Event& e) { return std::string(eventTypeName(e.type)); },
     [](const Json::Value& member, Event& ret_event) {
         // A member that is no string gives no type, just as an unknown name does.
         const std::optional<EventType> type =
             member.isString() ? eventTypeFromName(member.asString()) : std::nullopt;
         // The fallback only fills the field: the false returned next makes eventFromJson discard
         // the event, so an unknown type never passes for a reached rule.
         ret_event.type = type.value_or(EventType::Reached);
         return type.has_value();
     }},
    {"time", "ZPE_TIME", nullptr, P::None, nullptr, false, false,
     [](const Event& e) { return Json::Value(tools::formatUtcTime(e.time)); }, nullptr, nullptr},
    {"time_seconds", nullptr, nullptr, P::None, nullptr, false, false,
     [](const Event& e) { return Json::Value(epochSeconds(e.time)); }, nullptr,
     [](const Json::Value& member, Event& ret_event) {
         // Required, unlike since_seconds: the readable "time" is not read back, so this number is
         // the sole source of the event's time.
         if (!member.isNumeric()) {
             return false;
         }
         ret_event.time = fromEpochSeconds(member.asDouble());
         return true;
     }},
    {"since_seconds", nullptr, nullptr, P::None, nullptr, false, false,
     [](const Event& e) { return Json::Value(epochSeconds(e.since)); }, nullptr,
     [](const Json::Value& member, Event& ret_event) {
         // Absent from the entries of an older monitor's outbox: the event's own time.
         ret_event.since =
             member.isNumeric() ? fromEpochSeconds(member.asDouble()) : ret_event.time;
         return true;
     }},
    {"appliance", "ZPE_APPLIANCE", "ZPE_APPLIANCE", P::Label, "appliance", false, false,
     &textJson<&Event::appliance>, &textOf<&Event::appliance>, &readText<&Event::appliance>},
    {"rule", "ZPE_RULE", "ZPE_RULE", P::Label, "rule", true, false, &textJson<&Event::rule>,
     &textOf<&Event::rule>, &readText<&Event::rule>},
    {"kind", "ZPE_KIND", "ZPE_KIND", P::Label, "kind", true, false, &textJson<&Event::kind>,
     &textOf<&Event::kind>, &readText<&Event::kind>},
    {"object", "ZPE_OBJECT", "ZPE_OBJECT", P::Label, "object", true, false,
     &textJson<&Event::object>, &textOf<&Event::object>, &readText<&Event::object>},
    {"resource", "ZPE_RESOURCE", "ZPE_RESOURCE", P::Label, "resource", true, false,
     &textJson<&Event::resource>, &textOf<&Event::resource>, &readText<&Event::resource>},
    {"level", "ZPE_LEVEL", "ZPE_LEVEL", P::Label, "level", true, false, &intJson<&Event::level>,
     &intText<&Event::level>, &readInt<&Event::level>},
    {"value", "ZPE_VALUE", "ZPE_VALUE", P::None, nullptr, true, false,
     [](const Event& e) { return e.value ? Json::Value(*e.value) : Json::Value(); },
     [](const Event& e) { return e.value ? tools::formatValue(*e.value) : std::string(); },
     [](const Json::Value& member, Event& ret_event) {
         // Null is a legitimate value here, since an event without a measurement is written as
         // "value": null. It leaves the field unset and the entry is kept; a string, say, rejects
         // the entry.
         if (member.isNumeric()) {
             ret_event.value = member.asDouble();
         }
         return member.isNull() || member.isNumeric();
     }},
    {"threshold", "ZPE_THRESHOLD", "ZPE_THRESHOLD", P::None, nullptr, true, false,
     &intJson<&Event::threshold>, &intText<&Event::threshold>, &readInt<&Event::threshold>},
    {"crossed_threshold", "ZPE_CROSSED_THRESHOLD", "ZPE_CROSSED_THRESHOLD", P::None, nullptr, true,
     true,
     [](const Event& e) {
         // The row is optional, so this null drops the member, whereas the null of "value" is
         // written out.
         return e.crossedThreshold ? Json::Value(*e.crossedThreshold) : Json::Value();
     },
     [](const Event& e) {
         return e.crossedThreshold ? std::to_string(*e.crossedThreshold) : std::string();
     },
     [](const Json::Value& member, Event& ret_event) {
         // Anything but an integer leaves the field unset and the entry is still accepted.
         if (member.isInt()) {
             ret_event.crossedThreshold = member.asInt();
         }
         return true;
     }},
    {"unit", "ZPE_UNIT", "ZPE_UNIT", P::None, nullptr, true, false, &textJson<&Event::unit>,
     &textOf<&Event::unit>, &readText<&Event::unit>},
    // The alert's severity label falls back on the level's default (below); the JSON keeps
    // what the event said.
    {"severity", "ZPE_SEVERITY", "ZPE_SEVERITY", P::None, nullptr, true, false,
     [](const Event& e) { return Json::Value(e.severity); },
     [](const Event& e) { return e.severity; }, &readOptionalText<&Event::severity>},
    // Both or neither: a reason's word without its sentence (or the other way) is dropped.
    {"reason", "ZPE_REASON", "ZPE_REASON", P::None, nullptr, true, true,
     [](const Event& e) {
         return e.reasonCode.empty() ? Json::Value() : Json::Value(e.reasonCode);
     },
     [](const Event& e) { return e.reasonCode; },
     [](const Json::Value& member, Event& ret_event) {
         // Stored first, because the reason_text row below decides from it whether to keep the
         // sentence. That row must stay after this one.
         ret_event.reasonCode = member.isString() ? member.asString() : "";
         return true;
     }},
    {"reason_text", "ZPE_REASON_TEXT", "ZPE_REASON_TEXT", P::None, nullptr, true, true,
     [](const Event& e) { return e.reasonCode.empty() ? Json::Value() : jsonText(e.reason); },
     [](const Event& e) { return e.reasonCode.empty() ? std::string() : e.reason; },
     [](const Json::Value& member, Event& ret_event) {
         // Clearing the code first also steers the next line to its empty branch, so asString() is
         // not called on a member that may be an array or object. For example, a reason with no
         // reason_text ends with both fields empty.
         if (!member.isString()) {
             ret_event.reasonCode.clear();
         }
         ret_event.reason = ret_event.reasonCode.empty() ? "" : member.asString();
         return true;
     }},
    {"description", "ZPE_DESCRIPTION", "ZPE_DESCRIPTION", P::None, nullptr, true, false,
     &textJson<&Event::description>, &textOf<&Event::description>, &readText<&Event::description>},
    {"display_name", "ZPE_DISPLAY_NAME", "ZPE_DISPLAY_NAME", P::None, nullptr, true, true,
     [](const Event& e) { return textOrNull(e.displayName); },
     [](const Event& e) { return e.displayName; }, &readOptionalText<&Event::displayName>},
    {"max_retry", nullptr, nullptr, P::None, nullptr, true, false, &intJson<&Event::maxRetry>,
     &intText<&Event::maxRetry>, &readOptionalInt<&Event::maxRetry, 1>},
    {"min_check", nullptr, nullptr, P::None, nullptr, true, false, &intJson<&Event::minCheck>,
     &intText<&Event::minCheck>, &readOptionalInt<&Event::minCheck, 0>},
    // Made from the other fields, never read back.
    {"message", "ZPE_MESSAGE", "MESSAGE", P::Annotation, "summary", false, false,
     [](const Event& e) { return jsonText(eventMessage(e)); },
     [](const Event& e) { return eventMessage(e); }, nullptr},
    {"details", "ZPE_DETAILS", "ZPE_DETAILS", P::Annotation, "description", false, false,
     [](const Event& e) { return jsonText(eventDetails(e)); },
     [](const Event& e) { return eventDetails(e); }, nullptr},
    {"runbook_url", "ZPE_RUNBOOK_URL", "ZPE_RUNBOOK_URL", P::None, nullptr, true, true,
     [](const Event& e) { return textOrNull(e.runbookUrl); },
     [](const Event& e) { return e.runbookUrl; }, &readOptionalText<&Event::runbookUrl>},
    {"generator_url", "ZPE_GENERATOR_URL", nullptr, P::None, nullptr, true, true,
     [](const Event& e) { return textOrNull(e.generatorUrl); },
     [](const Event& e) { return e.generatorUrl; }, &readOptionalText<&Event::generatorUrl>},
    // The alert's alone: the JSON carries none of them, and the watcher's alerts have a
    // runbook too.
    {nullptr, nullptr, nullptr, P::Label, "alertname", false, false, nullptr,
     [](const Event& e) { return eventAlertName(e); }, nullptr},
    {nullptr, nullptr, nullptr, P::Label, "receiver", false, false, nullptr,
     [](const Event& e) { return e.receiver; }, nullptr},
    // An entry of an older monitor's outbox carries no severity: the level's default.
    {nullptr, nullptr, nullptr, P::Label, "severity", false, false, nullptr,
     [](const Event& e) { return e.severity.empty() ? SeverityTable().of(e.level) : e.severity; },
     nullptr},
    {nullptr, nullptr, nullptr, P::Annotation, "runbook_url", false, false, nullptr,
     [](const Event& e) { return e.runbookUrl; }, nullptr},
};

}  // namespace

// Rows marked ruleOnly describe a rule and its object, which a watcher's event does not have.
// Writing and reading must both ask this: otherwise a watcher's entry, written without "rule",
// would be refused by readText for lacking it.
bool carries(EventType type, const EventField& field) {
    return !field.ruleOnly || !isWatcherEvent(type);
}

// A null is left out only where the row is optional. A rule's event without a measurement
// therefore still has a "value" member, while an unset crossed_threshold leaves no trace.
Json::Value eventToJson(const Event& event) {
    Json::Value json(Json::objectValue);
    for (const EventField& field : kFields) {
        if (field.member == nullptr || !carries(event.type, field)) {
            continue;
        }
        Json::Value value = field.json(event);
        if (!field.optional || !value.isNull()) {
            json[field.member] = std::move(value);
        }
    }
    return json;
}

// Gives nothing as soon as one reader refuses its member, so a caller never sees a half-filled
// event. Fields that the type does not carry keep the defaults of Event.
std::optional<Event> eventFromJson(const Json::Value& json) {
    // Looking up a member by name in an array or a string would make jsoncpp throw; in an object,
    // an absent one simply reads as null.
    if (!json.isObject()) {
        return std::nullopt;
    }
    Event event;
    // The type comes first in the table: which fields follow depends on it.
    for (const EventField& field : kFields) {
        // Members made from other fields (time, message, details) have no reader, so whatever the
        // entry holds for them is ignored.
        if (field.member == nullptr || field.read == nullptr || !carries(event.type, field)) {
            continue;
        }
        if (!field.read(json[field.member], event)) {
            return std::nullopt;
        }
    }
    return event;
}

// Each field becomes one NAME=text string. An empty text is dropped only for an optional row: an
// event with no measurement still yields "ZPE_VALUE=", but no empty "ZPE_REASON=".
std::vector<std::string> journalFields(const Event& event) {
    std::vector<std::string> fields;
    for (const EventField& field : kFields) {
        if (field.journal == nullptr || !carries(event.type, field)) {
            continue;
        }
        // Called without a null check: a row that has a journal name or an alert part must also
        // have a text function. Only rows with neither, such as time_seconds, may leave it null.
        std::string text = field.text(event);
        if (!field.optional || !text.empty()) {
            fields.push_back(std::string(field.journal) + "=" + text);
        }
    }
    return fields;
}

// Works from the stored JSON, so ZPE_MESSAGE and ZPE_DETAILS carry the words as they were written
// into the entry. No check of the event's type is needed, since members that it does not carry are
// absent and get skipped.
std::vector<std::string> environmentFields(const Json::Value& event) {
    std::vector<std::string> environment;
    for (const EventField& field : kFields) {
        if (field.variable == nullptr) {
            continue;
        }
        const Json::Value* value = findMember(event, field.member);
        // A null sets no variable at all, so a program sees ZPE_VALUE missing, not empty, when
        // there was no measurement.
        if (value == nullptr || value->isNull()) {
            continue;
        }
        // A string is taken as it is, without the quotes and escapes of its JSON form.
        std::string text = value->isString() ? value->asString() : toString(*value);
        // A variable ends at its first NUL; the rest of a hostile value is dropped.
        text = text.substr(0, text.find('\0'));
        environment.push_back(std::string(field.variable) + "=" + text);
    }
    return environment;
}

// Adds to the two objects and leaves their other members alone. Several rows exist for the alert
// only, so a label such as severity can differ from the JSON member of that name: it is the
// level's default when the event names none.
void alertFields(const Event& event, Json::Value& ret_labels, Json::Value& ret_annotations) {
    for (const EventField& field : kFields) {
        if (field.alertPart == AlertPart::None || !carries(event.type, field)) {
            continue;
        }
        const std::string text = field.text(event);
        // Holds for every row, optional or not: Prometheus and Alertmanager treat an empty label
        // as one that is not there.
        if (!text.empty()) {
            (field.alertPart == AlertPart::Label ? ret_labels : ret_annotations)[field.alertName] =
                jsonText(text);
        }
    }
}

}  // namespace zpe::monitor
