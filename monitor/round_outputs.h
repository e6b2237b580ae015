#ifndef ZPE_MONITOR_ROUND_OUTPUTS_H
#define ZPE_MONITOR_ROUND_OUTPUTS_H

// The tool's own renderings of a round's model (round_figures.h): the table of `monitor`,
// the JSON of `monitor --json`, and the same JSON with the monitor's state that
// /api/v1/rules serves. Each is a function of the model alone; the exposition is in
// exposition.h.

#include <json/json.h>

#include <cstdio>
#include <string>

#include "round_figures.h"

namespace zpe::monitor {

// How much of a terminal a table may take, and whether in colour.
struct View {
    size_t width = 0;     // 0: as wide as the rows
    size_t rows = 0;      // 0: every row
    bool colour = false;  // reached rows and rows without a value in their colour
};

// The table: rule, object, resource, level (where the rules' levels differ), value
// ("measuring…" before the rule's first measurement) and threshold with their unit, state
// and a note that says why there is no value or no mark. Values have three significant
// digits (tools::formatSignificant), as the page shows them. Reached rules come first, then
// those without a value, then the rest, each in the model's order. Fitted to `view`: the
// note is cut first, then the rule's name and then the note are left out; what tells the
// rules apart is never cut, and where it does not fit one line, each rule takes two.
void printRoundTable(std::FILE* out, const RoundFigures& round, const View& view);

// The round as `monitor --json` prints it: "time", "duration_seconds",
// "resource_monitor_answered" and "rules", each rule with the members of objectToJson,
// its policy, its last measurement, "run", "reached", "state", "marked" and a "note".
Json::Value roundToJson(const RoundFigures& round);

// The document of /api/v1/rules: the round as roundToJson gives it, with "monitor"
// ("appliance", "round_started", "round_duration", "interval", "resource_monitor_answers"),
// as compact
// JSON on one line.
std::string renderRulesDocument(const RoundFigures& round);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_ROUND_OUTPUTS_H
