#include "output.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "text.h"

#include <zantoutil/text.h>

#include <limits>

namespace zpe::tools {

namespace {

// A cell may quote a hand-written rule file or a peer: bytes that are no text ("\xff"), a
// line break that would split the row, an escape sequence that would drive the terminal.
std::string escapeCell(const std::string& text) {
    return zpe::quoteForLog(text, std::numeric_limits<size_t>::max());
}

// A cut column keeps at least this much of its cells: enough to tell them apart.
constexpr size_t kNarrowestCutColumn = 6;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t lineWidth(const std::vector<size_t>& widths, const std::vector<bool>& shown) {
    size_t sum = 0;
    size_t columns = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (shown[i]) {
            sum += widths[i];
            ++columns;
        }
    }
    return sum + (columns > 0 ? 2 * (columns - 1) : 0);
}

// Narrows the widest of the columns that `may` cut, one column at a time, until the line
// fits `maxWidth` or none of them can give more.
void narrowColumns(std::vector<size_t>& widths, const std::vector<bool>& shown,
                   const std::vector<bool>& may, size_t maxWidth) {
    while (lineWidth(widths, shown) > maxWidth) {
        size_t widest = widths.size();
        for (size_t i = 0; i < widths.size(); ++i) {
            if (shown[i] && may[i] && widths[i] > kNarrowestCutColumn &&
                (widest == widths.size() || widths[i] > widths[widest])) {
                widest = i;
            }
        }
        if (widest == widths.size()) {
            return;
        }
        --widths[widest];
    }
}

// Fits the line of `widths` to `maxWidth` as the columns' `fit` allows (ColumnFit): returns
// which columns are shown, with `widths` narrowed.
std::vector<bool> fitColumns(std::vector<size_t>& widths, const std::vector<ColumnFit>& fit,
                             size_t maxWidth) {
    std::vector<bool> shown(widths.size(), true);
    std::vector<bool> cut(widths.size());
    std::vector<bool> cutLast(widths.size());
    for (size_t i = 0; i < widths.size(); ++i) {
        cut[i] = i >= fit.size() || fit[i].cut;
        cutLast[i] = i < fit.size() && fit[i].cutLast;
    }
    const std::vector<size_t> natural = widths;
    narrowColumns(widths, shown, cut, maxWidth);
    for (;;) {
        if (lineWidth(widths, shown) <= maxWidth) {
            return shown;
        }
        size_t next = widths.size();
        for (size_t i = 0; i < fit.size() && i < widths.size(); ++i) {
            if (shown[i] && fit[i].drop > 0 &&
                (next == widths.size() || fit[i].drop < fit[next].drop)) {
                next = i;
            }
        }
        if (next == widths.size()) {
            break;
        }
        shown[next] = false;
        // The room that the column leaves goes back to the cut ones first.
        widths = natural;
        narrowColumns(widths, shown, cut, maxWidth);
    }
    narrowColumns(widths, shown, cutLast, maxWidth);
    return shown;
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
        if (!isContinuationByte(text[i]) && ++columns == width) {
            break;
        }
        cut += text[i];
    }
    return cut + "\u2026";
}

Table::Table(std::vector<std::string> headers) : _headers(std::move(headers)) {}

void Table::addRow(std::vector<std::string> cells, std::string style) {
    cells.resize(_headers.size());
    for (std::string& cell : cells) {
        cell = escapeCell(cell);
    }
    _rows.push_back(std::move(cells));
    _styles.push_back(std::move(style));
}

void Table::setCuttable(const std::vector<bool>& cuttable) {
    _fit.assign(cuttable.size(), ColumnFit{});
    for (size_t i = 0; i < cuttable.size(); ++i) {
        _fit[i].cut = cuttable[i];
    }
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
    const std::vector<bool> shown =
        maxWidth > 0 ? fitColumns(widths, _fit, maxWidth) : std::vector<bool>(widths.size(), true);
    auto printLine = [&](const std::vector<std::string>& cells, const std::string& style) {
        std::string line;
        size_t padding = 0;  // owed by the cell before, paid only when another one follows
        for (size_t i = 0; i < cells.size(); ++i) {
            if (!shown[i]) {
                continue;
            }
            const std::string cell = cutToWidth(cells[i], widths[i]);
            line.append(padding, ' ');
            line += cell;
            padding = widths[i] - displayWidth(cell) + 2;
        }
        if (style.empty()) {
            std::fprintf(out, "%s\n", line.c_str());
        } else {
            std::fprintf(out, "%s%s\033[0m\n", style.c_str(), line.c_str());
        }
    };
    printLine(_headers, "");
    size_t shownRows = _rows.size();
    if (maxRows > 0 && _rows.size() + 1 > maxRows) {
        shownRows = maxRows >= 2 ? maxRows - 2 : 0;
    }
    for (size_t i = 0; i < shownRows; ++i) {
        printLine(_rows[i], _styles[i]);
    }
    if (shownRows < _rows.size()) {
        const std::string more = "\u2026 " + std::to_string(_rows.size() - shownRows) +
                                 " more (--wide or --json shows all)";
        std::fprintf(out, "%s\n", (maxWidth > 0 ? cutToWidth(more, maxWidth) : more).c_str());
    }
    std::fflush(out);
}

namespace {

// `value` with every string that is not UTF-8 text (a name from a hand-written rule file)
// escaped byte by byte, "\xff", so that the document stays valid JSON and still tells
// such names apart; null when every string is text already, which is the rule.
std::unique_ptr<Json::Value> escapedStrings(const Json::Value& value);

// The array `value` with its items escaped, or null when none needs it.
std::unique_ptr<Json::Value> escapedItems(const Json::Value& value) {
    std::unique_ptr<Json::Value> copy;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (std::unique_ptr<Json::Value> item = escapedStrings(value[i])) {
            if (!copy) {
                copy = std::make_unique<Json::Value>(value);
            }
            (*copy)[i] = *item;
        }
    }
    return copy;
}

// The object `value` with its names and members escaped, or null when none needs it.
std::unique_ptr<Json::Value> escapedMembers(const Json::Value& value) {
    std::unique_ptr<Json::Value> copy;
    for (const std::string& name : value.getMemberNames()) {
        std::unique_ptr<Json::Value> member = escapedStrings(value[name]);
        if (!member && isValidUtf8(name)) {
            continue;
        }
        if (!copy) {
            copy = std::make_unique<Json::Value>(value);
        }
        copy->removeMember(name);
        (*copy)[escapeNonUtf8(name)] = member ? *member : value[name];
    }
    return copy;
}

std::unique_ptr<Json::Value> escapedStrings(const Json::Value& value) {
    if (value.isString()) {
        const std::string text = value.asString();
        return isValidUtf8(text) ? nullptr : std::make_unique<Json::Value>(escapeNonUtf8(text));
    }
    if (value.isArray()) {
        return escapedItems(value);
    }
    if (value.isObject()) {
        return escapedMembers(value);
    }
    return nullptr;
}

}  // namespace

void printJson(std::FILE* out, const Json::Value& value, bool oneLine) {
    if (const std::unique_ptr<Json::Value> escaped = escapedStrings(value)) {
        printJson(out, *escaped, oneLine);
        return;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = oneLine ? "" : "  ";
    builder["emitUTF8"] = true;
    // Measured values carry no more than microunits of meaning; 17 significant digits
    // would show the binary rounding noise of every division ("10.890000000000001").
    builder["precision"] = 6;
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
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    if (text == "-0") {
        text = "0";
    }
    return text;
}

std::string formatSignificant(double value) {
    if (value == 0.0 || !std::isfinite(value)) {
        return formatValue(value);
    }
    char buf[64];
    if (std::fabs(value) >= 1000.0) {
        std::snprintf(buf, sizeof(buf), "%.0f", std::round(value));
        return buf;
    }
    // '#' keeps the zeros that make three digits ("9.00"), and a point that ends the
    // number ("123."), which goes.
    std::snprintf(buf, sizeof(buf), "%#.3g", value);
    std::string text(buf);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

Json::Value valueToJson(double value) {
    if (isNoValue(value) || !std::isfinite(value)) {
        return Json::Value(Json::nullValue);
    }
    return Json::Value(value);
}

}  // namespace zpe::tools
