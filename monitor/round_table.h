#ifndef ZPE_MONITOR_ROUND_TABLE_H
#define ZPE_MONITOR_ROUND_TABLE_H

// The monitor's table of a round, for people: one row per rule (reached rules first, then
// those without a value, then the rest), fitted to a terminal's width by leaving out the
// columns that the others make up for, and coloured by state where asked.

#include <cstdio>
#include <string>

#include "round.h"

namespace zpe::cli {

struct TableView {
    size_t width = 0;     // 0: as wide as the rows
    size_t rows = 0;      // 0: every row
    bool colour = false;  // reached rows and rows without a value in their colour
};

// "reached", "not reached", "pending 2/3", "unknown" (the state could not be read), or
// "-" before the first measurement.
std::string stateText(const RuleOutcome& rule);

// Prints the round's table: a header line, then the rows, within `view`.
void printRoundTable(std::FILE* out, const RoundReport& report, const TableView& view);

}  // namespace zpe::cli

#endif  // ZPE_MONITOR_ROUND_TABLE_H
