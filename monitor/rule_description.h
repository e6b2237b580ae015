#ifndef ZPE_MONITOR_RULE_DESCRIPTION_H
#define ZPE_MONITOR_RULE_DESCRIPTION_H

// What a rule is, worked out once when the rules are loaded: its record's fields, its row
// of the kinds table, the name of its history's file and its labels as the exposition
// writes them. It never changes after: a round carries a pointer to it beside what the
// round found, and every output, the events and the history read it there instead of
// copying or looking up the same facts again for each rule in each round.

#include <zantoperfevent/conf.h>

#include <memory>
#include <string>

#include "kinds.h"
#include "quantities.h"

namespace zpe::monitor {

struct EventTexts;

struct RuleDescription {
    std::string name;  // the rule's section name: its key in the rule-reached state
    int type = 0;      // the kind of object, as the rule stores it
    const tools::KindInfo* kind = nullptr;  // null for a type that the tool does not know
    std::string kindName;  // "system", "service", ...; "unknown" for a type the tool does not know
    std::string object;    // the object's name (empty for system and internal)
    int resource = 0;
    std::string resourceName;  // "cpu", "memory", ...
    int level = 0;
    int threshold = 0;        // in the unit of the measurement
    int maxRetry = 1;         // consecutive checks at or above the threshold to reach it, 1 or more
    int minCheck = 0;         // seconds between two checks
    std::string description;  // the rule's free text (its `hash`)
    std::string displayName;  // a service's display name; empty for the other kinds
    std::string unit;         // "%", "MiB", ...; empty where the kind measures nothing known
    const tools::Quantity* quantity = nullptr;  // its exposition family; null for none
    std::string alertName;                      // "ZantoPerfEventServiceCpu"
    std::string severity;         // the severity that the rule's level gives its alerts
    std::string runbookUrl;       // the rule's runbook (--runbook-url), or empty
    std::string historyFileName;  // its database's name in the history's folder
    std::string labels;           // {rule="...",kind="...",...}, as the exposition has them
    std::string objectLabels;     // its quantity's series' labels ({lun="..."}), or empty
    std::string infoLabels;       // the same with its texts and settings (its info series)
};

// Works out the fields that follow from the record's (the name, type, object, resource and
// level): the kind and its names, the unit, the quantity, the alert's name, the history's
// file name and the labels (with the texts and the severity as they stand).
void deriveDescription(RuleDescription& rule);

// The description of the rule `setting`, with the severity and runbook that `texts` give
// (the defaults and none when null) for rules on `appliance`.
std::shared_ptr<const RuleDescription> describeRule(const ZANTOPERFEVENT_CONF_SETTING& setting,
                                                    const std::string& appliance,
                                                    const EventTexts* texts);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_RULE_DESCRIPTION_H
