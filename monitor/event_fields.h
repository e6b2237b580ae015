#ifndef ZPE_MONITOR_EVENT_FIELDS_H
#define ZPE_MONITOR_EVENT_FIELDS_H

// An event's fields, each described once: its JSON member, its variable in the environment
// of --notify-exec, its journal field, its label or annotation of the alert, and how it is
// written and read back. The JSON (eventToJson, eventFromJson), the environment, the
// journal and the alert are loops over this one table, so that a field added here reaches
// all of them, and none can spell it differently.

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "events.h"

namespace zpe::monitor {

enum class AlertPart { None, Label, Annotation };

struct EventField {
    const char* member;    // its JSON member; null where the JSON does not carry it
    const char* variable;  // its variable for --notify-exec, or null
    const char* journal;   // its journal field, or null
    AlertPart alertPart;
    const char* alertName;  // its label's or annotation's name, or null
    bool ruleOnly;          // carried by a rule's events only, not the watcher's
    // Left out of the JSON when its value is null and of the journal when its text is
    // empty, rather than written empty. The alert leaves out every empty text: Prometheus
    // gives no empty label, and an empty one would make it another alert.
    bool optional;
    Json::Value (*json)(const Event& event);  // null Value: not set; null where no member
    // As the journal and the alert carry it; null where neither does.
    std::string (*text)(const Event& event);
    // Reads the member back into `event`: false when the JSON does not give a usable
    // value for a field that the event cannot do without. Null for a field that is made
    // from the others (the message, the time's text).
    bool (*read)(const Json::Value& member, Event& ret_event);
};

// Whether an event of `type` carries `field`.
bool carries(EventType type, const EventField& field);

// The event's journal fields beyond the journal's own ("NAME=value"), in the table's
// order, the values' bytes as they are.
std::vector<std::string> journalFields(const Event& event);

// The variables of --notify-exec from an event's JSON ("ZPE_RULE=3_web_0_1"), a value cut
// at its first NUL.
std::vector<std::string> environmentFields(const Json::Value& event);

// The alert's labels and annotations of the event (their JSON, name and value).
void alertFields(const Event& event, Json::Value& ret_labels, Json::Value& ret_annotations);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_EVENT_FIELDS_H
