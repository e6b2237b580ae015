/*
 * Renders command results as aligned text tables or as JSON, and fixes how a measured value looks
 * in each. A table collects escaped rows first and prints only once all are known, because a
 * column's width depends on its longest cell. Both printers flush the stream, so a reader of a
 * pipe sees each result at once. The value -1.0 stands for "no value" throughout: text spells it
 * out, JSON turns it into null.
 */
#include "output.h"

#include <algorithm>
#include <cmath>

namespace zpe::cli {

namespace {

// Keeps a row on one line: a raw newline or tab inside a cell would break the columns.
std::string escapeCell(const std::string& cell) {
    std::string out;
    out.reserve(cell.size());
    for (const char c : cell) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The columns a cell takes on a terminal: its UTF-8 characters, not its bytes, so that a
// display name with accents keeps the columns aligned.
size_t displayWidth(const std::string& cell) {
    size_t width = 0;
    for (const char c : cell) {
        // UTF-8 continuation bytes have the form 10xxxxxx and add nothing: "é" is two bytes but
        // counts as one column.
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return width;
}

}  // namespace

Table::Table(std::vector<std::string> headers) : _headers(std::move(headers)) {}

void Table::addRow(std::vector<std::string> cells) {
    // Short rows are filled with empty cells and surplus cells are dropped, so print can index
    // widths by any cell's position.
    cells.resize(_headers.size());
    for (std::string& cell : cells) {
        cell = escapeCell(cell);
    }
    _rows.push_back(std::move(cells));
}

void Table::print(std::FILE* out) const {
    std::vector<size_t> widths;
    for (const std::string& header : _headers) {
        widths.push_back(displayWidth(header));
    }
    for (const auto& row : _rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    auto printLine = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 < cells.size()) {
                // The subtraction cannot wrap, since widths holds the maximum over these same
                // cells. The last column gets no padding, so lines have no trailing blanks.
                line.append(widths[i] - displayWidth(cells[i]) + 2, ' ');
            }
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    printLine(_headers);
    for (const auto& row : _rows) {
        printLine(row);
    }
    std::fflush(out);
}

void printJson(std::FILE* out, const Json::Value& value, bool oneLine) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = oneLine ? "" : "  ";
    builder["emitUTF8"] = true;
    // Measured values carry no more than microunits of meaning; 17 significant digits
    // would show the binary rounding noise of every division ("10.890000000000001").
    builder["precision"] = 6;
    // Counts the six digits after the decimal point, so 1234567.25 keeps its fraction; six
    // significant digits would lose it.
    builder["precisionType"] = "decimal";
    const std::string text = Json::writeString(builder, value);
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

bool isNoValue(double value) {
    // An exact comparison is intended: -1.0 is a marker, and a nearby value such as -1.001 is a
    // real one.
    return value == -1.0;
}

std::string formatValue(double value) {
    if (isNoValue(value)) {
        return "no value";
    }
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.3f", value);
    std::string text(buf);
    // Trailing zeros go first, then a bare point: "2.500" becomes "2.5" and "100.000" becomes
    // "100", its own zeros protected by the point.
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    // A tiny negative such as -0.0004 rounds to "-0.000" and is stripped to "-0".
    if (text == "-0") {
        text = "0";
    }
    return text;
}

Json::Value valueToJson(double value) {
    // JSON has no notation for NaN or infinity, so they become null as well.
    if (isNoValue(value) || !std::isfinite(value)) {
        return Json::Value(Json::nullValue);
    }
    return Json::Value(value);
}

}  // namespace zpe::cli
