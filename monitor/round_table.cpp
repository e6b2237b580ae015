#include "round_table.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "objects.h"
#include "output.h"
#include "units.h"

namespace zpe::cli {

namespace {

std::string objectText(const RuleOutcome& rule) {
    return rule.kind != nullptr ? describeObject(*rule.kind, rule.object)
                                : "type " + std::to_string(rule.type);
}

std::string unitText(const RuleOutcome& rule) {
    if (rule.kind == nullptr || !measures(*rule.kind, rule.resource)) {
        return "-";
    }
    return unitSymbol(unitOf(rule.kind->kind, rule.resource));
}

// The reason for no value, then why the state is not marked.
std::string noteText(const RuleOutcome& rule) {
    std::string note;
    if (rule.measured && !rule.measurement.value) {
        note = rule.measurement.reason.text;
    }
    if (!rule.note.empty()) {
        note += (note.empty() ? "" : "; ") + rule.note;
    }
    return note;
}

// Which rows come first in the table: reached, then those without a value, then the rest.
int stateRank(const RuleOutcome& rule) {
    if (rule.reached && *rule.reached) {
        return 0;
    }
    return rule.measured && !rule.measurement.value ? 1 : 2;
}

// The table's columns and how each gives way to a narrow terminal: the note is cut first,
// then the columns that the others make up for go whole (the rule's name, which its object,
// resource and level make, then the threshold, the unit, the note, the resource); the
// object is cut only when nothing else is left to give, its value and state never.
const char* const kColumns[] = {"RULE", "OBJECT",    "RESOURCE", "VALUE",
                                "UNIT", "THRESHOLD", "STATE",    "NOTE"};
const ColumnFit kColumnFit[] = {
    {false, 1, false}, {false, 0, true},  {false, 5, false}, {false, 0, false},
    {false, 3, false}, {false, 2, false}, {false, 0, false}, {true, 4, false},
};

// SGR colours of the states that call for a look: reached, and no value.
constexpr const char* kReachedColour = "\033[1;31m";
constexpr const char* kNoValueColour = "\033[33m";

}  // namespace

void printRoundTable(std::FILE* out, const RoundReport& report, const TableView& view) {
    Table table(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)));
    table.setFit(std::vector<ColumnFit>(std::begin(kColumnFit), std::end(kColumnFit)));
    std::vector<const RuleOutcome*> rows;
    for (const RuleOutcome& rule : report.rules) {
        rows.push_back(&rule);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const RuleOutcome* a, const RuleOutcome* b) {
        return stateRank(*a) < stateRank(*b);
    });
    for (const RuleOutcome* rule : rows) {
        std::string value = "measuring\u2026";
        if (rule->measured) {
            value = rule->measurement.value ? formatValue(*rule->measurement.value) : "no value";
        }
        const int rank = stateRank(*rule);
        const char* colour = !view.colour || rank == 2 ? ""
                             : rank == 0               ? kReachedColour
                                                       : kNoValueColour;
        table.addRow(
            {rule->rule, objectText(*rule), resourceName(rule->resource), value, unitText(*rule),
             std::to_string(rule->threshold), stateText(*rule), noteText(*rule)},
            colour);
    }
    table.print(out, view.width, view.rows);
}

std::string stateText(const RuleOutcome& rule) {
    if (!rule.reached) {
        return rule.measured ? "unknown" : "-";
    }
    if (*rule.reached) {
        return "reached";
    }
    if (rule.run > 0) {
        return "pending " + std::to_string(rule.run) + "/" + std::to_string(rule.maxRetry);
    }
    return "not reached";
}

}  // namespace zpe::cli
