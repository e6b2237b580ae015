// The localized texts file of one language: any text parses into an object of sections,
// each an object of texts, with section names and keys trimmed of their blanks.
//
// The parser is private to the stand-in's source, around its file read; the target
// includes that source, so that it calls the parser on the text itself.

#include "localized/LocalizedStringParser.cpp"

#include "fuzz_check.h"

namespace {

bool isTrimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r";
    return text.empty() || (kBlanks.find(text.front()) == std::string_view::npos &&
                            kBlanks.find(text.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value texts(Json::objectValue);
    parseTexts(zpe::fuzz::textOf(data, size), texts);
    ZPE_FUZZ_CHECK(texts.isObject());
    for (const std::string& sectionName : texts.getMemberNames()) {
        const Json::Value& section = texts[sectionName];
        ZPE_FUZZ_CHECK(isTrimmed(sectionName));
        ZPE_FUZZ_CHECK(section.isObject());
        for (const std::string& key : section.getMemberNames()) {
            ZPE_FUZZ_CHECK(!key.empty() && isTrimmed(key));
            ZPE_FUZZ_CHECK(section[key].isString());
        }
    }
    return 0;
}
