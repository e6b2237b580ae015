// Section files as the core library parses them: any text parses, every section and pair
// lies inside the text in file order, find() gives the first section of a name, and each
// section written back as the rule store writes one parses to the same name and pairs.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conf/conf_store.h"
#include "core/core_internal.h"
#include "core/section_text.h"
#include "fuzz_check.h"

namespace {

using zpe::core::SectionFile;
using zpe::fuzz::isWithin;

bool hasCarriageReturn(std::string_view text) {
    return text.find('\r') != std::string_view::npos;
}

void checkLayout(const SectionFile& file) {
    const std::string_view all(file.text);
    size_t pairs = 0;
    std::unordered_map<std::string_view, size_t> firstByName;
    for (size_t i = 0; i < file.sections.size(); ++i) {
        const SectionFile::Section& section = file.sections[i];
        ZPE_FUZZ_CHECK(section.begin < section.end && section.end <= all.size());
        ZPE_FUZZ_CHECK(i == 0 || file.sections[i - 1].end == section.begin);
        ZPE_FUZZ_CHECK(
            isWithin(section.name, all.substr(section.begin, section.end - section.begin)));
        ZPE_FUZZ_CHECK(section.firstPair == pairs);
        pairs += section.pairCount;
        // Duplicates stay in the list, and a look-up by name finds the first of them.
        const size_t first = firstByName.emplace(section.name, i).first->second;
        ZPE_FUZZ_CHECK(file.find(section.name) == &file.sections[first]);
    }
    ZPE_FUZZ_CHECK(pairs == file.pairs.size());
    for (const auto& [key, value] : file.pairs) {
        ZPE_FUZZ_CHECK(!key.empty() && key.find('=') == std::string_view::npos);
        ZPE_FUZZ_CHECK(isWithin(key, all) && isWithin(value, all));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SectionFile file;
    file.text.assign(zpe::fuzz::textOf(data, size));
    file.parse();
    checkLayout(file);

    // The search that an add makes finds exactly the names that the parse finds: every
    // section's, and, for a name taken from the text's first line, the parse's answer.
    for (const SectionFile::Section& section : file.sections) {
        ZPE_FUZZ_CHECK(zpe::core::holdsSection(file.text, section.name));
    }
    const std::string_view all(file.text);
    const std::string_view probe = all.substr(0, std::min(all.find('\n'), size_t{16}));
    ZPE_FUZZ_CHECK(zpe::core::holdsSection(all, probe) == (file.find(probe) != nullptr));

    // Each section as a reader gets it (a later pair of a key replaces an earlier one),
    // rendered again. Only a carriage return inside a line cannot be written back: the
    // writer refuses it rather than write a line that reads back otherwise.
    std::string rendered;
    struct Written {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    std::vector<Written> written;
    for (const SectionFile::Section& section : file.sections) {
        ZTLIBSZHASH hash;
        for (size_t i = 0; i < section.pairCount; ++i) {
            const auto& [key, value] = file.pairs[section.firstPair + i];
            hash.set(key, value);
        }
        bool refused = hasCarriageReturn(section.name);
        for (const ZTLIBSZHASH::Pair& pair : hash.pairs) {
            refused = refused || hasCarriageReturn(hash.keyOf(pair)) ||
                      hasCarriageReturn(hash.valueOf(pair));
        }
        std::string text;
        const int code =
            zpe::core::renderSection(section.name, hash, zpe::conf::kLineFormat, &text);
        ZPE_FUZZ_CHECK((code != 0) == refused);
        if (code == 0) {
            rendered += text;
            // The hash points into itself and cannot move: keep copies of its pairs.
            Written kept{section.name, {}};
            for (const ZTLIBSZHASH::Pair& pair : hash.pairs) {
                kept.pairs.emplace_back(hash.keyOf(pair), hash.valueOf(pair));
            }
            written.push_back(std::move(kept));
        }
    }

    SectionFile again;
    again.text = std::move(rendered);
    again.parse();
    checkLayout(again);
    ZPE_FUZZ_CHECK(again.sections.size() == written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        const SectionFile::Section& section = again.sections[i];
        const Written& expected = written[i];
        ZPE_FUZZ_CHECK(section.name == expected.name);
        ZPE_FUZZ_CHECK(section.pairCount == expected.pairs.size());
        for (size_t p = 0; p < section.pairCount; ++p) {
            ZPE_FUZZ_CHECK(again.pairs[section.firstPair + p].first == expected.pairs[p].first);
            ZPE_FUZZ_CHECK(again.pairs[section.firstPair + p].second == expected.pairs[p].second);
        }
    }
    return 0;
}
