/*
 * Turns results into text for a terminal or into JSON. A Table escapes and sizes its rows as they
 * are added; printing then measures every column, narrows the columns if a width is given, and
 * cuts each finished line as a last resort. All widths are counted in characters, not bytes, so
 * measuring, cutting and padding agree. Numbers go through a text form or a JSON form, and both
 * treat -1.0 as a missing value.
 */
#include "output.h"

#include <algorithm>
#include <cmath>

namespace zpe::cli {

namespace {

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

// A cut column keeps at least this much of its cells: enough to tell them apart.
constexpr size_t kNarrowestCutColumn = 6;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Narrows the widest cuttable columns until the line of `widths`, with two spaces between
// columns, fits `maxWidth`, or every such column is as narrow as a cut may make it.
void fitWidths(std::vector<size_t>& widths, const std::vector<bool>& cuttable, size_t maxWidth) {
    auto total = [&] {
        // Gaps lie only between columns: three columns have two gaps, so 4 characters.
        size_t sum = widths.empty() ? 0 : 2 * (widths.size() - 1);
        for (const size_t width : widths) {
            sum += width;
        }
        return sum;
    };
    while (total() > maxWidth) {
        size_t widest = widths.size();
        for (size_t i = 0; i < widths.size(); ++i) {
            // A column beyond the end of `cuttable` may be cut, so an empty vector allows cutting
            // everywhere.
            const bool mayCut = i >= cuttable.size() || cuttable[i];
            if (mayCut && widths[i] > kNarrowestCutColumn &&
                (widest == widths.size() || widths[i] > widths[widest])) {
                widest = i;
            }
        }
        // Nothing is left to narrow, so the line may still be too wide; print() then cuts the
        // whole line.
        if (widest == widths.size()) {
            return;
        }
        // One character at a time evens out the wide columns. Widths 10 and 20 with `maxWidth` 20
        // start at a total of 32: the second falls to 10, then each loses one more, ending at 9
        // and 9.
        --widths[widest];
    }
}

}  // namespace

// A display name with accents keeps the columns aligned.
size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (const char c : text) {
        width += isContinuationByte(c) ? 0u : 1u;
    }
    return width;
}

// The ellipsis counts towards `width`: "abcdef" cut to 4 gives "abc" and the ellipsis, and a cut
// to 1 gives the ellipsis alone.
std::string cutToWidth(const std::string& text, size_t width) {
    if (displayWidth(text) <= width) {
        return text;
    }
    if (width == 0) {
        return "";
    }
    std::string cut;
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the first byte of a character is counted and can stop the loop, so no multi-byte
        // character is split.
        if (!isContinuationByte(text[i]) && ++columns == width) {
            break;
        }
        cut += text[i];
    }
    return cut + "\u2026";
}

Table::Table(std::vector<std::string> headers) : _headers(std::move(headers)) {}

void Table::addRow(std::vector<std::string> cells) {
    // print() indexes the widths by cell position, so a row must be as long as the headers:
    // missing cells become empty and surplus ones are dropped.
    cells.resize(_headers.size());
    for (std::string& cell : cells) {
        cell = escapeCell(cell);
    }
    _rows.push_back(std::move(cells));
}

void Table::print(std::FILE* out, size_t maxWidth, size_t maxRows) const {
    std::vector<size_t> widths;
    for (const std::string& header : _headers) {
        widths.push_back(displayWidth(header));
    }
    for (const auto& row : _rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    if (maxWidth > 0) {
        fitWidths(widths, _cuttable, maxWidth);
    }
    auto printLine = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            const std::string cell = cutToWidth(cells[i], widths[i]);
            line += cell;
            if (i + 1 < cells.size()) {
                // A cell is never wider than its column after the cut, so this unsigned
                // subtraction cannot wrap.
                line.append(widths[i] - displayWidth(cell) + 2, ' ');
            }
        }
        if (maxWidth > 0) {
            line = cutToWidth(line, maxWidth);
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    printLine(_headers);
    size_t shown = _rows.size();
    // `maxRows` counts lines, with the header and the closing "more" line included; 0 means no
    // limit. Ten rows with a limit of 8 show 6 rows and "4 more", while seven rows fit whole.
    if (maxRows > 0 && _rows.size() + 1 > maxRows) {
        shown = maxRows >= 2 ? maxRows - 2 : 0;
    }
    for (size_t i = 0; i < shown; ++i) {
        printLine(_rows[i]);
    }
    if (shown < _rows.size()) {
        const std::string more =
            "\u2026 " + std::to_string(_rows.size() - shown) + " more (--wide or --json shows all)";
        std::fprintf(out, "%s\n", (maxWidth > 0 ? cutToWidth(more, maxWidth) : more).c_str());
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
    // Counts the precision after the decimal point: 1234567.25 keeps its fraction, which six
    // significant digits would lose.
    builder["precisionType"] = "decimal";
    const std::string text = Json::writeString(builder, value);
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

bool isNoValue(double value) {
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
    // The three decimals guarantee a point, which stops the stripping before the integer part:
    // "100.000" becomes "100." and then "100".
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    // A small negative such as -0.0001 rounds to "-0.000" and is stripped to "-0".
    if (text == "-0") {
        text = "0";
    }
    return text;
}

Json::Value valueToJson(double value) {
    // JSON has no notation for NaN or infinity, so they become null like a missing value.
    if (isNoValue(value) || !std::isfinite(value)) {
        return Json::Value(Json::nullValue);
    }
    return Json::Value(value);
}

}  // namespace zpe::cli
