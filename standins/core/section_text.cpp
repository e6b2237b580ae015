/*
 * Splits section text into headers and key-value pairs, and renders new sections that read back
 * unchanged. A single line classifier decides what counts as a header or a pair, and the full
 * parse, the quick name search and the renderer's checks all go through it, so they agree on every
 * line. The parse stores views and offsets into its own text, with the pairs of all sections in
 * one shared vector. Rendering builds its result in a local string and hands it over only after
 * each line has passed.
 */
#include "core/section_text.h"

#include "core/core_internal.h"

namespace zpe::core {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Only leading blanks go. Trailing ones stay, so they remain part of a pair's value.
std::string_view skipBlanks(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    return text.substr(i);
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The conversions of a line format: exactly two "%s", "%%" for a literal '%', and one line
// break, at the end. The format is never handed to printf.
bool isValidLineFormat(std::string_view format) {
    if (format.empty() || format.back() != '\n' ||
        hasLineBreak(format.substr(0, format.size() - 1))) {
        return false;
    }
    int strings = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (i + 1 >= format.size()) {
            return false;
        }
        // Stepping past the conversion character keeps "%%s" from counting as a string: it is a
        // literal '%' followed by an 's'.
        const char conversion = format[++i];
        if (conversion == 's') {
            ++strings;
        } else if (conversion != '%') {
            return false;
        }
    }
    return strings == 2;
}

// Needs a format that isValidLineFormat accepted: each '%' then has a character after it, and one
// that is not '%' must be 's'. The first "%s" takes the key and the second the value, so
// "\t%s=%s\n" with `a` and `b` gives "\ta=b\n".
void renderLine(std::string_view format, std::string_view key, std::string_view value,
                std::string* out) {
    int strings = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out->push_back(format[i]);
        } else if (format[++i] == '%') {
            out->push_back('%');
        } else {
            out->append(strings++ == 0 ? key : value);
        }
    }
}

}  // namespace

SectionLine classifySectionLine(std::string_view line) noexcept {
    SectionLine result;
    line = skipBlanks(line);
    if (line.empty()) {
        return result;
    }
    if (line.front() == '[') {
        const size_t close = line.find(']');
        // Only blanks may follow the first ']'. A line such as `[a] x=1` fails this and falls
        // through to the pair rule, which gives it the key `[a] x`.
        if (close != std::string_view::npos && skipBlanks(line.substr(close + 1)).empty()) {
            result.kind = SectionLine::kHeader;
            result.name = line.substr(1, close - 1);
            return result;
        }
    }
    const size_t equals = line.find('=');
    // Blanks around '=' are kept, unlike in parseKeyValueLine: `a = b` gives the key `a ` and the
    // value ` b`. An empty key makes the line no pair.
    if (equals == std::string_view::npos || equals == 0) {
        return result;
    }
    result.kind = SectionLine::kPair;
    result.name = line.substr(0, equals);
    result.value = line.substr(equals + 1);
    return result;
}

void SectionFile::parse() {
    sections.clear();
    pairs.clear();
    firstSectionByName.clear();
    const std::string_view all(text);
    forEachLine(all, [&](std::string_view line) {
        const SectionLine parsed = classifySectionLine(line);
        if (parsed.kind == SectionLine::kHeader) {
            // The subtraction holds only because each line is a view into `all`. The offset is
            // that of the line's start, including any blanks before the '['.
            const size_t begin = static_cast<size_t>(line.data() - all.data());
            if (!sections.empty()) {
                sections.back().end = begin;
            }
            Section section;
            section.name = parsed.name;
            section.begin = begin;
            // A section runs to the end of the text until a later header cuts it short above.
            section.end = all.size();
            section.firstPair = pairs.size();
            // emplace leaves an existing entry alone and returns it, so for sections `a`, `b`, `a`
            // the values are 0, 1, 0.
            section.firstOfName =
                firstSectionByName.emplace(parsed.name, sections.size()).first->second;
            sections.push_back(section);
        } else if (parsed.kind == SectionLine::kPair && !sections.empty()) {
            // Pairs are appended in file order, so each section owns the run of `pairCount`
            // entries starting at `firstPair`. Pairs before the first header are dropped.
            pairs.emplace_back(parsed.name, parsed.value);
            ++sections.back().pairCount;
        }
    });
}

// The pointer leads into `sections`, so another parse() invalidates it.
const SectionFile::Section* SectionFile::find(std::string_view name) const {
    auto found = firstSectionByName.find(name);
    return found == firstSectionByName.end() ? nullptr : &sections[found->second];
}

bool holdsSection(std::string_view text, std::string_view name) {
    std::string needle;
    needle.reserve(name.size() + 2);
    needle.append("[").append(name).append("]");
    // A hit may be mere data, as in `x=[a]`, so the search goes on until a hit's whole line proves
    // to be a header of that name.
    for (size_t hit = text.find(needle); hit != std::string_view::npos;
         hit = text.find(needle, hit + 1)) {
        // The line around the hit, as parse() splits the text.
        const size_t lineStart = text.rfind('\n', hit);
        const size_t begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        const size_t lineEnd = text.find('\n', hit);
        std::string_view line = text.substr(
            begin, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - begin);
        // A '\r' is not a blank to the classifier, so left in place it would keep `[a]` from
        // counting as a header.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const SectionLine parsed = classifySectionLine(line);
        if (parsed.kind == SectionLine::kHeader && parsed.name == name) {
            return true;
        }
    }
    return false;
}

int renderSection(std::string_view name, const ZTLIBSZHASH& hash, std::string_view lineFormat,
                  std::string* ret_text) {
    if (hasLineBreak(name) || name.find(']') != std::string_view::npos ||
        !isValidLineFormat(lineFormat)) {
        return ZTLIB_ERR_BAD_PARAMETER;
    }
    std::string text;
    text.append("[").append(name).append("]\n");
    const SectionLine header =
        classifySectionLine(std::string_view(text).substr(0, text.size() - 1));
    if (header.kind != SectionLine::kHeader || header.name != name) {
        return ZTLIB_ERR_BAD_PARAMETER;
    }
    for (const ZTLIBSZHASH::Pair& pair : hash.pairs) {
        const std::string_view key = hash.keyOf(pair);
        const std::string_view value = hash.valueOf(pair);
        if (key.empty() || key.find('=') != std::string_view::npos || hasLineBreak(key) ||
            hasLineBreak(value)) {
            return ZTLIB_ERR_BAD_PARAMETER;
        }
        // An offset is kept rather than a view, because appending the line may move the string's
        // storage.
        const size_t begin = text.size();
        renderLine(lineFormat, key, value, &text);
        // The last word: the line must read back as this very pair, so no key such as
        // "[a" with the value "b]" can pass for a header.
        const std::string_view line = std::string_view(text).substr(begin, text.size() - begin - 1);
        const SectionLine parsed = classifySectionLine(line);
        // This also refuses a key with a leading blank, which would be skipped on reading, and a
        // format that adds quotes around the value, since they would come back as part of it.
        if (parsed.kind != SectionLine::kPair || parsed.name != key || parsed.value != value) {
            return ZTLIB_ERR_BAD_PARAMETER;
        }
    }
    *ret_text = std::move(text);
    return 0;
}

}  // namespace zpe::core
