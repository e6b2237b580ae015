#include "rule_file_check.h"

#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/text.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "errors.h"
#include "objects.h"
#include "text.h"

namespace zpe::tools {

namespace {

// The field sizes of a rule record: texts longer than size - 1 are cut when read.
constexpr size_t kNameField = 1024;
constexpr size_t kServiceField = 128;
constexpr size_t kHashField = 64;
// A finding quotes at most one line of the file, and a name is at most 1023 characters;
// beyond this much a finding is cut and says how much more there was.
constexpr size_t kLongestFinding = 4096;

enum class KeyKind { Text, Number, Flag };

struct KeyInfo {
    const char* key;
    KeyKind kind;
    size_t field;  // for a text: the record's field size
};

// The ten keys of a section, in the order in which the store writes them.
const KeyInfo kKeys[] = {
    {"name", KeyKind::Text, kNameField}, {"service", KeyKind::Text, kServiceField},
    {"type", KeyKind::Number, 0},        {"resource", KeyKind::Number, 0},
    {"level", KeyKind::Number, 0},       {"threshold", KeyKind::Number, 0},
    {"max_retry", KeyKind::Number, 0},   {"min_check", KeyKind::Number, 0},
    {"enable", KeyKind::Flag, 0},        {"hash", KeyKind::Text, kHashField},
};

const KeyInfo* findKey(std::string_view key) {
    for (const KeyInfo& info : kKeys) {
        if (key == info.key) {
            return &info;
        }
    }
    return nullptr;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

// A line as the core library classifies it: a header "[name]" (blanks around it allowed),
// a pair "key=value" (blanks before the key skipped, the key ends at the first '='), or
// neither.
struct Line {
    enum Kind { Other, Header, Pair } kind = Other;
    std::string_view name;  // the header's name, or the pair's key
    std::string_view value;
};

Line classify(std::string_view text) {
    Line line;
    text = skipBlanks(text);
    if (text.empty()) {
        return line;
    }
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close != std::string_view::npos && skipBlanks(text.substr(close + 1)).empty()) {
            line.kind = Line::Header;
            line.name = text.substr(1, close - 1);
            return line;
        }
    }
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return line;
    }
    line.kind = Line::Pair;
    line.name = text.substr(0, equals);
    line.value = text.substr(equals + 1);
    return line;
}

// The store's reading of a number: the standard C text-to-long conversion in base 10
// (leading white space and a sign accepted, reading stops at the first non-digit, no digits
// give 0), clamped to the signed 32-bit range.
int storeReading(std::string_view value) {
    const std::string text(value);
    const long read = std::strtol(text.c_str(), nullptr, 10);
    if (read > INT_MAX) {
        return INT_MAX;
    }
    if (read < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(read);
}

// Whether `value` is written as a whole number, optionally signed and surrounded by blanks:
// the only form that the store reads as it is written (within the 32-bit range).
bool isWholeNumber(std::string_view value) {
    value = skipBlanks(value);
    while (!value.empty() && isBlank(value.back())) {
        value.remove_suffix(1);
    }
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return false;
    }
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool beyondInt(std::string_view value) {
    const std::string text(value);
    errno = 0;
    const long read = std::strtol(text.c_str(), nullptr, 10);
    return errno == ERANGE || read > INT_MAX || read < INT_MIN;
}

// A line that starts with '#' or ';' (after blanks): a note for people. The store reads no
// pair from it that it uses (no line, or a key such as "# threshold" that no rule has), so
// it changes nothing, which is what its writer meant.
bool isComment(std::string_view text) {
    text = skipBlanks(text);
    return !text.empty() && (text.front() == '#' || text.front() == ';');
}

struct Pair {
    int line = 0;
    std::string value;
};

struct Section {
    int line = 0;
    std::string name;
    std::map<std::string, Pair> pairs;  // by key, the last of each key
};

class Checker {
  public:
    void keepRules(bool keep) { _keepRules = keep; }

    RuleFileCheck run(std::string_view text) {
        int number = 0;
        while (!text.empty()) {
            ++number;
            const size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // The core library reads a line that ends in "\r\n" without its '\r'.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            take(number, line);
            if (end == std::string_view::npos) {
                break;
            }
            text.remove_prefix(end + 1);
        }
        finishSection();
        std::stable_sort(
            _result.findings.begin(), _result.findings.end(),
            [](const RuleFileFinding& a, const RuleFileFinding& b) { return a.line < b.line; });
        return std::move(_result);
    }

  private:
    void add(int line, std::string text) {
        _result.findings.push_back({line, _inSection ? _section.name : "", std::move(text)});
    }

    void take(int number, std::string_view text) {
        const Line line = classify(text);
        if (line.kind == Line::Header) {
            finishSection();
            startSection(number, std::string(line.name));
            return;
        }
        if (isComment(text)) {
            return;
        }
        if (line.kind == Line::Other) {
            if (!skipBlanks(text).empty()) {
                add(number, "'" + std::string(skipBlanks(text)) +
                                (_inSection ? "' is no key=value line"
                                            : "' lies before the first section") +
                                ": the store ignores it");
            }
            return;
        }
        if (!_inSection) {
            add(number, "'" + std::string(skipBlanks(text)) +
                            "' lies before the first section: the store ignores it");
            return;
        }
        const std::string key(line.name);
        if (findKey(key) == nullptr) {
            add(number, "unknown key '" + key + "': the store ignores it");
            return;
        }
        const auto previous = _section.pairs.find(key);
        if (previous != _section.pairs.end()) {
            add(previous->second.line, key + " is given again at line " + std::to_string(number) +
                                           ": the store reads the last");
        }
        _section.pairs[key] = {number, std::string(line.value)};
    }

    void startSection(int number, std::string name) {
        _inSection = true;
        _section = Section{number, std::move(name), {}};
        ++_result.sections;
        const auto first = _firstLineOf.emplace(_section.name, number);
        if (!first.second) {
            _duplicate = true;
            add(number, "section [" + _section.name + "] again, first at line " +
                            std::to_string(first.first->second) +
                            ": the store reads that one in its place and ignores this one");
        } else {
            _duplicate = false;
        }
    }

    void checkNumber(const KeyInfo& key, const Pair& pair, int read) {
        const std::string written = std::string(key.key) + "=" + pair.value;
        if (pair.value.empty()) {
            add(pair.line, written + " is empty: the store reads 0");
        } else if (!isWholeNumber(pair.value)) {
            add(pair.line,
                written + " is not a whole number: the store reads " + std::to_string(read));
        } else if (beyondInt(pair.value)) {
            add(pair.line,
                written + " lies beyond the 32-bit range: the store reads " + std::to_string(read));
        }
    }

    void checkFlag(const Pair& pair, int read) {
        if (isWholeNumber(pair.value) && (read == 0 || read == 1) && !beyondInt(pair.value)) {
            return;
        }
        add(pair.line, "enable=" + pair.value + " is not 0 or 1: the store reads " +
                           (read == 1 ? "1 (on)" : "0 (off)"));
    }

    // A key that the section lacks; the service is the caller's, once the type is known.
    void addMissingKey(const KeyInfo& key) {
        if (std::strcmp(key.key, "service") == 0) {
            return;
        }
        // What a record's name becomes without its key is the store's to say (its header,
        // or empty text): only that the key is missing is certain.
        const char* reads = std::strcmp(key.key, "name") == 0 ? ""
                            : key.kind == KeyKind::Text       ? ": the store reads empty text"
                                                              : ": the store reads 0";
        add(_section.line, std::string("the section lacks ") + key.key + reads);
    }

    void finishSection() {
        if (!_inSection || _duplicate) {
            _inSection = false;
            return;
        }
        // What the store reads into each field; a missing key reads as empty text or 0.
        std::map<std::string, int> numbers;
        std::map<std::string, std::string> texts;
        for (const KeyInfo& key : kKeys) {
            const auto found = _section.pairs.find(key.key);
            if (found == _section.pairs.end()) {
                addMissingKey(key);
                numbers[key.key] = 0;
                continue;
            }
            const Pair& pair = found->second;
            if (key.kind == KeyKind::Text) {
                texts[key.key] = pair.value.substr(0, key.field - 1);
                if (pair.value.size() >= key.field) {
                    add(pair.line, std::string(key.key) + " holds " +
                                       std::to_string(pair.value.size()) +
                                       " characters: the store reads the first " +
                                       std::to_string(key.field - 1));
                }
                continue;
            }
            const int read = storeReading(pair.value);
            numbers[key.key] = read;
            if (key.kind == KeyKind::Flag) {
                checkFlag(pair, read);
            } else {
                checkNumber(key, pair, read);
            }
        }
        // Empty text is what a system or an internal rule holds as its service: only a kind
        // that measures a named object lacks it.
        const KindInfo* kind = kindOfType(numbers["type"]);
        if (_section.pairs.count("service") == 0 && (kind == nullptr || kind->needsName)) {
            add(_section.line, "the section lacks service: the store reads empty text");
        }
        checkAcrossFields(numbers, texts);
        if (_keepRules) {
            _result.rules.push_back(recordOf(numbers, texts));
        }
        _inSection = false;
    }

    // What the fields say together: a negative threshold, a name= that is not the
    // header, and fields that file the rule under another name.
    void checkAcrossFields(std::map<std::string, int>& numbers,
                           std::map<std::string, std::string>& texts) {
        const auto threshold = _section.pairs.find("threshold");
        if (threshold != _section.pairs.end() && numbers["threshold"] < 0) {
            add(threshold->second.line, "threshold " + std::to_string(numbers["threshold"]) +
                                            " is negative: every value reaches the rule");
        }
        const auto name = _section.pairs.find("name");
        if (name != _section.pairs.end() && texts["name"] != _section.name) {
            add(name->second.line, "name=" + name->second.value +
                                       " disagrees with the section's header [" + _section.name +
                                       "]");
        }
        // The name that the store files a rule of these fields under; a section under
        // another name is found by that name but changed under this one.
        const std::string identity = std::to_string(numbers["type"]) + "_" + texts["service"] +
                                     "_" + std::to_string(numbers["resource"]) + "_" +
                                     std::to_string(numbers["level"]);
        if (identity != _section.name) {
            add(_section.line, "the fields type, service, resource and level give the name " +
                                   identity + ", not " + _section.name);
        }
    }

    ZANTOPERFEVENT_CONF_SETTING recordOf(std::map<std::string, int>& numbers,
                                         std::map<std::string, std::string>& texts) const {
        ZANTOPERFEVENT_CONF_SETTING rule{};
        std::snprintf(rule.name, sizeof(rule.name), "%s", _section.name.c_str());
        std::snprintf(rule.service, sizeof(rule.service), "%s", texts["service"].c_str());
        std::snprintf(rule.hash, sizeof(rule.hash), "%s", texts["hash"].c_str());
        rule.type = numbers["type"];
        rule.resource = numbers["resource"];
        rule.level = numbers["level"];
        rule.threshold = numbers["threshold"];
        rule.max_retry = numbers["max_retry"];
        rule.min_check = numbers["min_check"];
        rule.enable = numbers["enable"] == 1 ? 1 : 0;
        return rule;
    }

    bool _keepRules = true;
    RuleFileCheck _result;
    Section _section;
    bool _inSection = false;
    bool _duplicate = false;
    std::map<std::string, int> _firstLineOf;
};

}  // namespace

RuleFileCheck checkRuleFileText(std::string_view text, CheckedRules rules) {
    Checker checker;
    checker.keepRules(rules == CheckedRules::kKept);
    return checker.run(text);
}

std::string formatFinding(const std::string& path, const RuleFileFinding& finding) {
    std::string text = path + ":" + std::to_string(finding.line) + ": ";
    if (!finding.section.empty()) {
        text += "[" + finding.section + "] ";
    }
    // A finding quotes the file, which may hold anything: an escape sequence printed as it
    // is would drive the reader's terminal, a line break forge a finding of its own.
    return zpe::quoteForLog(text + finding.text, kLongestFinding);
}

std::optional<std::string> readTextFile(const std::string& path) {
    const Owned<std::FILE, std::fclose> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw Failure("cannot read " + path + ": " + zpe::errnoText(errno).text);
    }
    std::string text;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), file.get())) > 0) {
        text.append(buf, n);
    }
    if (std::ferror(file.get()) != 0) {
        throw Failure("cannot read " + path + ": " + zpe::errnoText(errno).text);
    }
    return text;
}

std::optional<RuleFileCheck> checkRuleFile(const std::string& path, CheckedRules rules) {
    const std::optional<std::string> text = readTextFile(path);
    if (!text) {
        return std::nullopt;
    }
    return checkRuleFileText(*text, rules);
}

}  // namespace zpe::tools
