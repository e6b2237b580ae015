#ifndef ZANTOPLATFORM_CORE_SECTION_TEXT_H
#define ZANTOPLATFORM_CORE_SECTION_TEXT_H

// The text of a section file, parsed and written:
//
//   [name]            a header line opens a section (blanks may surround it)
//   \tkey=value       a line of that section: leading blanks and tabs are skipped, the key is
//                     the text before the first '=', the value everything after it
//
// Blank lines, lines without '=' and lines before the first header belong to no pair.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zantoplatform/ztlib.h>

namespace zpe::core {

struct SectionLine {
    enum Kind { kOther, kHeader, kPair };
    Kind kind = kOther;
    std::string_view name;   // header: the section name; pair: the key
    std::string_view value;  // pair: the value
};

SectionLine classifySectionLine(std::string_view line) noexcept;

// A parsed section file. The views point into `text`, so a SectionFile is parsed in place
// and never moved or copied afterwards.
struct SectionFile {
    struct Section {
        std::string_view name;
        size_t begin = 0;  // offset of the header line
        size_t end = 0;    // offset of the next header line, or the text's size
        size_t firstPair = 0;
        size_t pairCount = 0;
        size_t firstOfName = 0;  // index of the first section of this name (reads serve it)
    };

    std::string text;
    std::vector<Section> sections;  // in file order, duplicates included
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    std::unordered_map<std::string_view, size_t> firstSectionByName;

    SectionFile() = default;
    SectionFile(const SectionFile&) = delete;
    SectionFile& operator=(const SectionFile&) = delete;

    // Parses `text`, which the caller has filled.
    void parse();
    const Section* find(std::string_view name) const;
};

// Whether `text` holds a header line of section `name`, exactly as parse() would find it,
// without building any section: a search for "[name]" whose hits are each checked to be
// such a header. What a change needs before it adds a section.
bool holdsSection(std::string_view text, std::string_view name);

// Renders the section `name` with the pairs of `hash` in their order, one line each in
// `lineFormat`. The format must hold exactly two "%s" (and "%%" for a '%') and end in its
// only line break. Nothing the caller passes may read back as anything but itself: a line
// break in a name, key or value, a ']' in a name, an empty key or one holding '=', or any
// line that would not parse back to its own key and value is refused. Returns 0, or
// ZTLIB_ERR_BAD_PARAMETER.
int renderSection(std::string_view name, const ZTLIBSZHASH& hash, std::string_view lineFormat,
                  std::string* ret_text);

}  // namespace zpe::core

#endif  // ZANTOPLATFORM_CORE_SECTION_TEXT_H
