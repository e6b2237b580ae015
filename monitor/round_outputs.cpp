#include "round_outputs.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "measure.h"
#include "objects.h"
#include "output.h"
#include "units.h"
#include "utc_time.h"

namespace zpe::monitor {

namespace {

std::string objectText(const RuleDescription& rule) {
    return rule.kind != nullptr ? tools::describeObject(*rule.kind, rule.object)
                                : "type " + std::to_string(rule.type);
}

// A figure with its unit ("91.5 %"), or alone where the rule measures nothing known.
std::string withUnit(const std::string& figure, const RuleDescription& rule) {
    return rule.unit.empty() ? figure : figure + " " + rule.unit;
}

std::string valueText(const RuleFigures& rule) {
    if (!rule.checked) {
        return "measuring\u2026";
    }
    const std::optional<double>& value = rule.measurement.value;
    return value ? withUnit(tools::formatSignificant(*value), *rule.rule) : "no value";
}

std::string thresholdText(const RuleDescription& rule) {
    return withUnit(std::to_string(rule.threshold), rule);
}

std::string stateText(const RuleFigures& rule) {
    if (!rule.state) {
        return rule.checked ? "unknown" : "-";
    }
    if (*rule.state) {
        return "reached";
    }
    if (rule.run > 0) {
        return "pending " + std::to_string(rule.run) + "/" + std::to_string(rule.rule->maxRetry);
    }
    return "not reached";
}

// The reason for no value, then why the state is not marked.
std::string noteText(const RuleFigures& rule) {
    std::string note;
    if (rule.checked && !rule.measurement.value) {
        note = rule.measurement.reason.text;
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
    return rule.checked && !rule.measurement.value ? 1 : 2;
}

// The table's columns and how each gives way to a narrow terminal: the note is cut first,
// then the rule's name goes (its object, resource and level make it up), then the note. What
// tells one row from another (the object, the resource, the level where the rules' levels
// differ, the value and the threshold with their unit, the state) is never cut: where it does
// not fit on one line, each rule takes two (printStackedRules).
enum Column { kRule, kObject, kResource, kLevel, kValue, kThreshold, kState, kNote, kColumns };
const char* const kHeaders[kColumns] = {"RULE",  "OBJECT",    "RESOURCE", "LEVEL",
                                        "VALUE", "THRESHOLD", "STATE",    "NOTE"};
const tools::ColumnFit kColumnFit[kColumns] = {
    {false, 1, false}, {false, 0, false}, {false, 0, false}, {false, 0, false},
    {false, 0, false}, {false, 0, false}, {false, 0, false}, {true, 2, false},
};

// SGR colours of the states that call for a look: reached, and no value.
constexpr const char* kReachedColour = "\033[1;31m";
constexpr const char* kNoValueColour = "\033[33m";

Json::Value ruleToJson(const RuleFigures& figures) {
    const RuleDescription& rule = *figures.rule;
    Json::Value entry = tools::objectToJson(rule.type, rule.object, rule.resource);
    entry["rule"] = rule.name;
    entry["level"] = rule.level;
    entry["severity"] = rule.severity;  // as the rule's alerts carry it
    entry["hash"] = rule.description;
    if (!rule.displayName.empty()) {
        entry["display_name"] = rule.displayName;
    }
    entry["threshold"] = rule.threshold;
    entry["max_retry"] = rule.maxRetry;
    entry["min_check"] = rule.minCheck;
    if (figures.checked) {
        tools::addMeasurementToJson(figures.measurement, entry);
    } else {
        entry["value"] = Json::Value();
    }
    entry["run"] = figures.run;
    entry["reached"] = figures.state ? Json::Value(*figures.state) : Json::Value();
    entry["state"] = stateText(figures);
    entry["marked"] = figures.marked;
    if (!figures.note.empty()) {
        entry["note"] = figures.note;
    }
    return entry;
}

}  // namespace

namespace {

struct TableRow {
    std::vector<std::string> cells;  // one per shown column
    const char* colour;
};

// Each rule on two lines, for a terminal too narrow for the columns that tell rules apart:
// the object, the resource and the level, then, indented, the value against the threshold,
// the state and what is left of the width for the note, under a header of two lines too.
void printStackedRules(std::FILE* out, const std::vector<TableRow>& rows,
                       const std::vector<Column>& columns, const View& view) {
    const auto cell = [&columns](const TableRow& row, Column column) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == column) {
                return row.cells[i];
            }
        }
        return std::string();
    };
    const bool levels = std::find(columns.begin(), columns.end(), kLevel) != columns.end();
    const auto printLines = [&](std::string first, std::string second, const std::string& note,
                                const char* colour) {
        // A note cut to less than a word says nothing.
        constexpr size_t kShortestNote = 6;
        if (!note.empty() && tools::displayWidth(second) + 2 + kShortestNote <= view.width) {
            second += "  " + tools::cutToWidth(note, view.width - tools::displayWidth(second) - 2);
        }
        for (const std::string* line : {&first, &second}) {
            const std::string text = tools::cutToWidth(*line, view.width);
            if (*colour == '\0') {
                std::fprintf(out, "%s\n", text.c_str());
            } else {
                std::fprintf(out, "%s%s\033[0m\n", colour, text.c_str());
            }
        }
    };
    size_t shownRows = rows.size();
    if (view.rows > 0 && 2 * rows.size() > view.rows) {
        shownRows = view.rows >= 3 ? (view.rows - 1) / 2 : 0;
    }
    printLines(std::string(kHeaders[kObject]) + "  " + kHeaders[kResource] +
                   (levels ? std::string("  ") + kHeaders[kLevel] : ""),
               "  " + std::string(kHeaders[kValue]) + " / " + kHeaders[kThreshold] + "  " +
                   kHeaders[kState],
               kHeaders[kNote], "");
    for (size_t i = 0; i < shownRows; ++i) {
        const TableRow& row = rows[i];
        printLines(
            cell(row, kObject) + "  " + cell(row, kResource) +
                (levels ? "  level " + cell(row, kLevel) : ""),
            "  " + cell(row, kValue) + " / " + cell(row, kThreshold) + "  " + cell(row, kState),
            cell(row, kNote), row.colour);
    }
    if (shownRows < rows.size()) {
        const std::string more = "\u2026 " + std::to_string(rows.size() - shownRows) +
                                 " more (--wide or --json shows all)";
        std::fprintf(out, "%s\n", tools::cutToWidth(more, view.width).c_str());
    }
    std::fflush(out);
}

// The row of `rule`, its cells those of `columns`.
TableRow tableRow(const RuleFigures& rule, const std::vector<Column>& columns, bool colour) {
    const int rank = stateRank(rule);
    const char* style = !colour || rank == 2 ? "" : rank == 0 ? kReachedColour : kNoValueColour;
    const std::string all[kColumns] = {rule.rule->name,         objectText(*rule.rule),
                                       rule.rule->resourceName, std::to_string(rule.rule->level),
                                       valueText(rule),         thresholdText(*rule.rule),
                                       stateText(rule),         noteText(rule)};
    TableRow row{{}, style};
    row.cells.reserve(columns.size());
    for (const Column column : columns) {
        row.cells.push_back(all[column]);
    }
    return row;
}

// The width of a line of the columns that are never left out, each at its widest cell.
size_t keptWidth(const std::vector<TableRow>& rows, const std::vector<Column>& columns) {
    size_t kept = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (kColumnFit[columns[i]].drop > 0) {
            continue;
        }
        size_t widest = tools::displayWidth(kHeaders[columns[i]]);
        for (const TableRow& row : rows) {
            widest = std::max(widest, tools::displayWidth(row.cells[i]));
        }
        kept += widest + (kept > 0 ? 2 : 0);
    }
    return kept;
}

}  // namespace

void printRoundTable(std::FILE* out, const RoundFigures& round, const View& view) {
    std::vector<const RuleFigures*> rules;
    for (const RuleFigures& rule : round.rules) {
        rules.push_back(&rule);
    }
    std::stable_sort(rules.begin(), rules.end(), [](const RuleFigures* a, const RuleFigures* b) {
        return stateRank(*a) < stateRank(*b);
    });
    // The level tells rules apart only where they differ by it.
    bool levelsDiffer = false;
    for (const RuleFigures* rule : rules) {
        levelsDiffer = levelsDiffer || rule->rule->level != rules.front()->rule->level;
    }
    std::vector<Column> columns;
    for (int column = 0; column < kColumns; ++column) {
        if (column != kLevel || levelsDiffer) {
            columns.push_back(static_cast<Column>(column));
        }
    }
    std::vector<TableRow> rows;
    rows.reserve(rules.size());
    for (const RuleFigures* rule : rules) {
        rows.push_back(tableRow(*rule, columns, view.colour));
    }
    const size_t kept = keptWidth(rows, columns);
    if (view.width > 0 && kept > view.width) {
        printStackedRules(out, rows, columns, view);
        return;
    }
    std::vector<std::string> headers;
    std::vector<tools::ColumnFit> fit;
    for (const Column column : columns) {
        headers.emplace_back(kHeaders[column]);
        fit.push_back(kColumnFit[column]);
    }
    tools::Table table(headers);
    table.setFit(fit);
    for (TableRow& row : rows) {
        table.addRow(std::move(row.cells), row.colour);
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
