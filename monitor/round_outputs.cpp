#include "round_outputs.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "measure.h"
#include "objects.h"
#include "output.h"
#include "rules_export.h"
#include "units.h"

namespace zpe::monitor {

namespace {

std::string objectText(const RuleFigures& rule) {
    const tools::KindInfo* kind = tools::kindOfType(rule.type);
    return kind != nullptr ? tools::describeObject(*kind, rule.object)
                           : "type " + std::to_string(rule.type);
}

std::string unitText(const RuleFigures& rule) {
    const tools::KindInfo* kind = tools::kindOfType(rule.type);
    if (kind == nullptr || !tools::measures(*kind, rule.resource)) {
        return "-";
    }
    return tools::unitSymbol(tools::unitOf(kind->kind, rule.resource));
}

std::string valueText(const RuleFigures& rule) {
    if (!rule.checked) {
        return "measuring\u2026";
    }
    return rule.value ? tools::formatValue(*rule.value) : "no value";
}

std::string stateText(const RuleFigures& rule) {
    if (!rule.state) {
        return rule.checked ? "unknown" : "-";
    }
    if (*rule.state) {
        return "reached";
    }
    if (rule.run > 0) {
        return "pending " + std::to_string(rule.run) + "/" + std::to_string(rule.maxRetry);
    }
    return "not reached";
}

// The reason for no value, then why the state is not marked.
std::string noteText(const RuleFigures& rule) {
    std::string note;
    if (rule.checked && !rule.value) {
        note = rule.reason;
    }
    if (!rule.note.empty()) {
        note += (note.empty() ? "" : "; ") + rule.note;
    }
    return note;
}

// Which rows come first in the table: reached, then those without a value, then the rest.
int stateRank(const RuleFigures& rule) {
    if (rule.state && *rule.state) {
        return 0;
    }
    return rule.checked && !rule.value ? 1 : 2;
}

// The table's columns and how each gives way to a narrow terminal: the note is cut first,
// then the columns that the others make up for go whole (the rule's name, which its object,
// resource and level make, then the threshold, the unit, the note, the resource); the
// object is cut only when nothing else is left to give, its value and state never.
const char* const kColumns[] = {"RULE", "OBJECT",    "RESOURCE", "VALUE",
                                "UNIT", "THRESHOLD", "STATE",    "NOTE"};
const tools::ColumnFit kColumnFit[] = {
    {false, 1, false}, {false, 0, true},  {false, 5, false}, {false, 0, false},
    {false, 3, false}, {false, 2, false}, {false, 0, false}, {true, 4, false},
};

// SGR colours of the states that call for a look: reached, and no value.
constexpr const char* kReachedColour = "\033[1;31m";
constexpr const char* kNoValueColour = "\033[33m";

Json::Value ruleToJson(const RuleFigures& rule) {
    Json::Value entry = tools::objectToJson(rule.type, rule.object, rule.resource);
    entry["rule"] = rule.name;
    entry["level"] = rule.level;
    entry["severity"] = severityOfLevel(rule.level);  // as the rule's alerts carry it
    entry["hash"] = rule.description;
    if (!rule.displayName.empty()) {
        entry["display_name"] = rule.displayName;
    }
    entry["threshold"] = rule.threshold;
    entry["max_retry"] = rule.maxRetry;
    entry["min_check"] = rule.minCheck;
    if (rule.checked) {
        tools::addMeasurementToJson(rule.value, rule.measuredTime, rule.reasonCode, rule.reason,
                                    rule.digest, entry);
    } else {
        entry["value"] = Json::Value();
    }
    entry["run"] = rule.run;
    entry["reached"] = rule.state ? Json::Value(*rule.state) : Json::Value();
    entry["state"] = stateText(rule);
    entry["marked"] = rule.marked;
    if (!rule.note.empty()) {
        entry["note"] = rule.note;
    }
    return entry;
}

}  // namespace

void printRoundTable(std::FILE* out, const RoundFigures& round, const View& view) {
    tools::Table table(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)));
    table.setFit(std::vector<tools::ColumnFit>(std::begin(kColumnFit), std::end(kColumnFit)));
    std::vector<const RuleFigures*> rows;
    for (const RuleFigures& rule : round.rules) {
        rows.push_back(&rule);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const RuleFigures* a, const RuleFigures* b) {
        return stateRank(*a) < stateRank(*b);
    });
    for (const RuleFigures* rule : rows) {
        const int rank = stateRank(*rule);
        const char* colour = !view.colour || rank == 2 ? ""
                             : rank == 0               ? kReachedColour
                                                       : kNoValueColour;
        table.addRow(
            {rule->name, objectText(*rule), tools::resourceName(rule->resource), valueText(*rule),
             unitText(*rule), std::to_string(rule->threshold), stateText(*rule), noteText(*rule)},
            colour);
    }
    table.print(out, view.width, view.rows);
}

Json::Value roundToJson(const RoundFigures& round) {
    Json::Value json(Json::objectValue);
    json["time"] = tools::formatUtcTime(round.endedAt);
    json["duration_seconds"] = round.durationSeconds;
    json["resource_monitor_answered"] =
        round.resourceMonitorAnswered ? Json::Value(*round.resourceMonitorAnswered) : Json::Value();
    json["rules"] = Json::Value(Json::arrayValue);
    for (const RuleFigures& rule : round.rules) {
        json["rules"].append(ruleToJson(rule));
    }
    return json;
}

std::string renderRulesDocument(const RoundFigures& round) {
    Json::Value document = roundToJson(round);
    Json::Value& monitor = document["monitor"] = Json::Value(Json::objectValue);
    monitor["appliance"] = round.appliance;
    monitor["round_started"] = round.startedAt;
    monitor["round_duration"] = round.durationSeconds;
    monitor["interval"] = round.intervalSeconds;
    monitor["resource_monitor_answers"] = round.serviceAnswered;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, document) + "\n";
}

}  // namespace zpe::monitor
