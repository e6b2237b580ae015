#ifndef ZPE_TOOLS_OUTPUT_H
#define ZPE_TOOLS_OUTPUT_H

// What the zantoperfevent tool prints: aligned text tables for people, JSON documents for
// scripts, and measured values in one text form.

#include <json/json.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zpe::tools {

// How a column of a Table gives way when the table must fit a width: first the columns
// that may be cut are narrowed (the widest first, each to 6 columns at least), then the
// droppable ones go whole (the lowest `drop` first), and only then are the `cutLast` ones
// narrowed. A column that is none of these keeps its full width: a figure or a state that
// means nothing when cut.
struct ColumnFit {
    bool cut = true;
    int drop = 0;  // 0: never dropped
    bool cutLast = false;
};

// A table with a header line and columns padded to their widest cell. Cells are printed
// as they are, but for control characters and bytes that are not UTF-8, which are quoted
// (zpe::quoteForLog), so that one row stays one line and the terminal prints it as text.
class Table {
  public:
    explicit Table(std::vector<std::string> headers);
    // A row; `style` is a terminal's SGR sequence ("\033[1;31m") that the whole line is
    // printed in, reset at its end. Empty: plain.
    void addRow(std::vector<std::string> cells, std::string style = "");
    size_t rowCount() const { return _rows.size(); }
    // Which columns print() may cut to fit a width, one flag per header; all by default.
    // The others keep their full width: short figures that mean nothing when cut.
    void setCuttable(const std::vector<bool>& cuttable);
    // How each column gives way, one per header; every column cut by default.
    void setFit(std::vector<ColumnFit> fit) { _fit = std::move(fit); }
    // Prints the table. With `maxWidth`, no line is wider than that many columns, as far as
    // the columns' fit allows: a cut cell ends in "…". With `maxRows`, at most that many
    // lines are printed, the last saying how many rows were left out.
    void print(std::FILE* out, size_t maxWidth = 0, size_t maxRows = 0) const;

  private:
    std::vector<std::string> _headers;
    std::vector<std::vector<std::string>> _rows;
    std::vector<std::string> _styles;
    std::vector<ColumnFit> _fit;
};

// The columns that `text` takes on a terminal: its UTF-8 characters, not its bytes.
size_t displayWidth(const std::string& text);
// `text` cut to at most `width` columns, ending in "…" when it was cut.
std::string cutToWidth(const std::string& text, size_t width);

// Writes `value` as indented JSON followed by a line end; with `oneLine`, as compact JSON
// on one line (one document per line, for a stream of them).
void printJson(std::FILE* out, const Json::Value& value, bool oneLine = false);

// A value getter's result: "no value" for -1.0 (the getters' mark of a missing
// measurement), else the number with at most three decimals and no trailing zeros.
std::string formatValue(double value);
// A value for a table that people compare across rows: three significant digits, as the
// page shows them ("6.17", "9.00", "0.0183", "87.0"), and from 1000 on the whole number.
std::string formatSignificant(double value);
// The JSON form of the same: null for -1.0, else the number.
Json::Value valueToJson(double value);
bool isNoValue(double value);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_OUTPUT_H
