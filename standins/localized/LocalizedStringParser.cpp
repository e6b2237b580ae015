// Stand-in of the localized-text parser. The texts of one language are the file "strings" in
// the language's folder:
//
//     # comment
//     [section]
//     key="text"
//
// Bad lines are skipped; the parser never fails on the content of the file.

#include <zantoplatform/localized.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zantoutil/log.h>
#include <zantoutil/read_file.h>
#include <zantoutil/text.h>
#include "fault/fault.h"

namespace {

// The texts of all pages of the interface fit well within this; a bigger file is cut here
// and its incomplete last line dropped.
constexpr size_t kMaxTextsBytes = size_t{4} * 1024 * 1024;
// Longer lines are no texts of ours and are skipped whole.
constexpr size_t kMaxLineBytes = size_t{8} * 1024;

[[noreturn]] void throwReadError(const std::string& path, int error) {
    throw std::runtime_error("cannot read localized texts " + path + ": " +
                             zpe::errnoText(error).text);
}

// Reads `path`, cut after its last whole line within kMaxTextsBytes. Returns false when the
// file does not exist; throws when it exists but cannot be read.
bool readTextsFile(const std::string& path, std::string& ret_text) {
    const int err =
        zpe::readFileBounded(path.c_str(), kMaxTextsBytes, zpe::OverCap::kCutAtLastLine, ret_text);
    if (err == ENOENT || err == ENOTDIR) {
        return false;
    }
    if (err != 0) {
        throwReadError(path, err);
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const char* const kBlanks = " \t\r";
    size_t begin = s.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    size_t end = s.find_last_not_of(kBlanks);
    return s.substr(begin, end - begin + 1);
}

// The text of a value: a quoted value loses its quotes and has \" \\ \n \t resolved; an
// unquoted one is taken as it stands. False for an unterminated quote.
bool parseValue(std::string_view raw, std::string& ret_text) {
    if (raw.empty() || raw.front() != '"') {
        ret_text.assign(raw);
        return true;
    }
    if (raw.size() < 2 || raw.back() != '"') {
        return false;
    }
    std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string text;
    text.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
            char next = inner[++i];
            c = next == 'n' ? '\n' : next == 't' ? '\t' : next;
        }
        text.push_back(c);
    }
    ret_text.swap(text);
    return true;
}

void parseTexts(std::string_view text, Json::Value& ret_texts) {
    // Null until the first good header: keys before it, or under a malformed header, belong
    // to no section and are dropped rather than filed under the previous one.
    Json::Value* section = nullptr;
    zpe::forEachLine(text, [&](std::string_view line) {
        if (line.size() > kMaxLineBytes) {
            return;
        }
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            return;
        }
        if (line.front() == '[') {
            section = nullptr;
            if (line.back() == ']') {
                std::string name(trim(line.substr(1, line.size() - 2)));
                Json::Value& slot = ret_texts[name];
                if (!slot.isObject()) {
                    slot = Json::Value(Json::objectValue);
                }
                section = &slot;
            }
            return;
        }
        size_t equals = line.find('=');
        if (section == nullptr || equals == std::string_view::npos) {
            return;
        }
        std::string_view key = trim(line.substr(0, equals));
        std::string value;
        if (key.empty() || !parseValue(trim(line.substr(equals + 1)), value)) {
            return;
        }
        (*section)[std::string(key)] = value;
    });
}

}  // namespace

namespace ZANTO {
namespace NVX {

Json::Value LocalizedStringParser::ParseTexts(const std::string& location) {
    if (ZPLAT_FAULT_HIT("ParseTexts")) {
        throw std::runtime_error("cannot read localized texts " + location);
    }
    Json::Value texts(Json::objectValue);
    std::string content;
    if (readTextsFile(location + "/strings", content)) {
        parseTexts(content, texts);
    }
    return texts;
}

}  // namespace NVX
}  // namespace ZANTO
