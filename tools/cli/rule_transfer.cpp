#include "rule_transfer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/read_file.h>
#include <zantoutil/text.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "objects.h"
#include "output.h"
#include "rule_file_check.h"
#include "rule_records.h"
#include "store_failure.h"
#include "text.h"

namespace zpe::cli {

namespace {

// An import holds at most what the store reads: the core library reads a rule file of up to
// 64 MiB, and the tools are measured up to 100,000 rules. Both are refused before the text
// is parsed, so that no input costs more memory than a file of the store's own.
constexpr size_t kMaxImportBytes = size_t{64} << 20;
constexpr size_t kMaxImportedRules = 100000;

// A new rule of an import that leaves a field out gets what `rules add` gives it.
constexpr int kDefaultMaxRetry = 3;
constexpr int kDefaultMinCheck = 10;

// Decides whether an import may leave a stored rule alone. The name is not compared, because the
// stored rule was looked up by it, and `enable` counts only as on or off, so 1 and 2 are equal. A
// field added to the record must be added here too, or an import that changes only that field
// would be reported as unchanged.
bool sameRule(const ZANTOPERFEVENT_CONF_SETTING& a, const ZANTOPERFEVENT_CONF_SETTING& b) {
    return a.type == b.type && std::strcmp(a.service, b.service) == 0 && a.resource == b.resource &&
           a.level == b.level && a.threshold == b.threshold && a.max_retry == b.max_retry &&
           a.min_check == b.min_check && (a.enable != 0) == (b.enable != 0) &&
           std::strcmp(a.hash, b.hash) == 0;
}

// "WHAT: FIELD: FAULT", the message of a field that an import may not hold.
std::string fieldFaultText(const std::string& what, const char* field, const std::string& fault) {
    return what + ": " + field + ": " + fault;
}

// Checks a rule of an import as `rules add` checks its options; `what` names it in the
// message ("rule 0__0_0", "rule 3 of the file").
void checkImportedRule(const ZANTOPERFEVENT_CONF_SETTING& rule, const std::string& what) {
    const tools::KindInfo* kind = tools::kindOfType(rule.type);
    if (kind == nullptr) {
        throw tools::Failure(what + ": unknown type " + std::to_string(rule.type));
    }
    // checkObject reports through UsageError, which suits command-line options. Here the fault
    // lies in a file, so it becomes a Failure with the rule's name in front, the type that
    // importCommand catches to add the path.
    try {
        tools::checkObject(*kind, rule.service, rule.resource);
    } catch (const tools::UsageError& e) {
        throw tools::Failure(what + ": " + e.what());
    }
    const struct {
        const char* name;
        tools::PolicyField field;
        int value;
    } policy[] = {{"threshold", tools::PolicyField::Threshold, rule.threshold},
                  {"max_retry", tools::PolicyField::MaxRetry, rule.max_retry},
                  {"min_check", tools::PolicyField::MinCheck, rule.min_check}};
    // An empty fault text means that the value is acceptable. The first fault found ends the
    // check, so one message names one field.
    for (const auto& field : policy) {
        const std::string fault = tools::policyFieldFault(field.field, field.value);
        if (!fault.empty()) {
            throw tools::Failure(fieldFaultText(what, field.name, fault));
        }
    }
    // `size` is the whole array, terminator included. Brackets are forbidden in the service
    // because it becomes part of the section name, which rulesAsIni writes between "[" and "]";
    // the hash is only ever a value, so it has no such limit.
    const struct {
        const char* name;
        std::string text;
        size_t size;
        const char* forbidden;
    } texts[] = {{"service", rule.service, sizeof(rule.service), "[]"},
                 {"hash", rule.hash, sizeof(rule.hash), ""}};
    for (const auto& text : texts) {
        std::string fault = tools::textFieldFault(text.text, text.size, text.forbidden);
        // Tested only when the text has no other fault, so that the earlier and more specific
        // message is kept.
        if (fault.empty() && !tools::isValidUtf8(text.text)) {
            fault = "not valid UTF-8 text";
        }
        if (!fault.empty()) {
            throw tools::Failure(fieldFaultText(what, text.name, fault));
        }
    }
}

// Reads a whole-number member. An absent one is a fault if `required`, otherwise it yields
// `fallback`; one that is present but of the wrong kind is a fault in both cases, so a mistyped
// value is not quietly replaced by the default.
int jsonInt(const Json::Value& rule, const char* member, int fallback, const std::string& what,
            bool required) {
    if (!rule.isMember(member)) {
        if (required) {
            throw tools::Failure(what + ": \"" + member + "\" is missing");
        }
        return fallback;
    }
    const Json::Value& value = rule[member];
    // isInt also tests the range: 3000000000 is a whole number but does not fit a 32-bit int, so
    // it is refused here rather than failing in asInt.
    if (!value.isInt()) {
        throw tools::Failure(what + ": \"" + member + "\" is not a whole number within 32 bits");
    }
    return value.asInt();
}

// An absent member is no fault, since the texts are optional at this stage; whether a rule of its
// kind needs an object is left to checkImportedRule. A member of another JSON type is refused, not
// converted.
std::string jsonText(const Json::Value& rule, const char* member, const std::string& what) {
    if (!rule.isMember(member)) {
        return "";
    }
    if (!rule[member].isString()) {
        throw tools::Failure(what + ": \"" + member + "\" is not a text");
    }
    return rule[member].asString();
}

// Refuses a text of a JSON rule that the store would not keep byte for byte. JSON carries
// only text, so a listing writes each byte of a hand-edited name that is no UTF-8 as the
// four characters "\xff": stored so, it would be another rule, under another name. And a
// NUL ("\u0000") would end the stored text early, which is another name too.
void checkJsonText(const std::string& text, const char* member, const std::string& what) {
    if (text.find('\0') != std::string::npos) {
        throw tools::Failure(what + ": \"" + member + "\" holds a NUL character");
    }
    for (size_t at = text.find("\\x"); at != std::string::npos; at = text.find("\\x", at + 1)) {
        const auto hexDigit = [&text](size_t i) {
            return i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        };
        if (hexDigit(at + 2) && hexDigit(at + 3) && std::strchr("89abcdefABCDEF", text[at + 2])) {
            throw tools::Failure(what + ": \"" + member + "\" holds \"" + text.substr(at, 4) +
                                 "\", the form in which a listing writes a byte that is not "
                                 "text: the rule it stood for cannot travel as JSON ('rules "
                                 "export --format ini' carries it as it is)");
        }
    }
}

// A name or a number, as text; any other JSON value is no name.
std::string scalarText(const Json::Value& value) {
    return value.isString() || value.isInt() ? value.asString() : "?";
}

// A rule of a JSON export: the members that `rules list --json` and `rules export --format
// json` print. The kind may be given by "type" (a name or a number) or by "kind" (a name),
// and the resource by "resource" (a name or a number) or "resource_number"; where both
// are given they must agree, so that a hand edit of one is never undone by the other.
ZANTOPERFEVENT_CONF_SETTING ruleOfJson(const Json::Value& json, const std::string& what) {
    if (!json.isObject()) {
        throw tools::Failure(what + ": not a JSON object");
    }
    ZANTOPERFEVENT_CONF_SETTING rule{};
    try {
        const Json::Value& type = json["type"];
        const Json::Value& kindName = json["kind"];
        if (type.isNull() && kindName.isNull()) {
            throw tools::Failure(what + ": \"type\" (or \"kind\") is missing");
        }
        const tools::KindInfo& kind = tools::parseKind(scalarText(type.isNull() ? kindName : type),
                                                       type.isNull() ? "\"kind\"" : "\"type\"");
        if (!type.isNull() && !kindName.isNull() &&
            &tools::parseKind(scalarText(kindName), "\"kind\"") != &kind) {
            throw tools::Failure(what + ": \"kind\" " + scalarText(kindName) +
                                 " disagrees with \"type\" " + scalarText(type));
        }
        rule.type = static_cast<int>(kind.kind);
        const Json::Value& name = json["resource"];
        const Json::Value& number = json["resource_number"];
        if (name.isNull() && number.isNull()) {
            throw tools::Failure(what + ": \"resource\" is missing");
        }
        rule.resource = tools::parseResourceOf(kind, scalarText(number.isNull() ? name : number),
                                               "\"resource\"");
        if (!name.isNull() && !number.isNull() &&
            tools::parseResourceOf(kind, scalarText(name), "\"resource\"") != rule.resource) {
            throw tools::Failure(what + ": \"resource\" " + scalarText(name) +
                                 " disagrees with \"resource_number\" " + scalarText(number));
        }
    } catch (const tools::UsageError& e) {
        throw tools::Failure(what + ": " + e.what());
    }
    const std::string object =
        json.isMember("object") ? jsonText(json, "object", what) : jsonText(json, "service", what);
    const std::string hash = jsonText(json, "hash", what);
    checkJsonText(object, "object", what);
    checkJsonText(hash, "hash", what);
    if (object.size() >= sizeof(rule.service) || hash.size() >= sizeof(rule.hash)) {
        throw tools::Failure(what + ": \"" +
                             (hash.size() >= sizeof(rule.hash) ? "hash" : "object") +
                             "\" is too long");
    }
    std::snprintf(rule.service, sizeof(rule.service), "%s", object.c_str());
    std::snprintf(rule.hash, sizeof(rule.hash), "%s", hash.c_str());
    rule.level = jsonInt(json, "level", 0, what, false);
    rule.threshold = jsonInt(json, "threshold", 0, what, true);
    rule.max_retry = jsonInt(json, "max_retry", kDefaultMaxRetry, what, false);
    rule.min_check = jsonInt(json, "min_check", kDefaultMinCheck, what, false);
    rule.enable = 1;
    if (json.isMember("enable")) {
        if (!json["enable"].isBool()) {
            throw tools::Failure(what + ": \"enable\" is not true or false");
        }
        rule.enable = json["enable"].asBool() ? 1 : 0;
    }
    return rule;
}

constexpr const char* kJsonSpaces = " \t\r\n";

std::string_view trimJsonSpaces(std::string_view text) {
    const size_t first = text.find_first_not_of(kJsonSpaces);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kJsonSpaces) - first + 1);
}

// The end of the JSON value that starts at `at`: the offset of the ',', ']' or '}' that
// follows it outside any string, object or array; npos when the text ends first.
size_t endOfJsonItem(std::string_view text, size_t at) {
    int depth = 0;
    bool inString = false;
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            i += c == '\\' ? 1 : 0;
            inString = c != '"';
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']' || c == ',') && depth == 0) {
            return i;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::string_view::npos;
}

// The spans of the items of the JSON array `text`, found without parsing them, so that a
// document is parsed one rule at a time: a parse of the whole would hold a tree some
// twenty-five times the size of its text. Refuses more than kMaxImportedRules items as soon
// as it counts them.
std::vector<std::string_view> splitJsonArray(std::string_view text) {
    size_t at = text.find_first_not_of(kJsonSpaces);
    if (at == std::string_view::npos || text[at] != '[') {
        throw tools::Failure("the JSON document is not an array of rules");
    }
    std::vector<std::string_view> items;
    ++at;
    if (!trimJsonSpaces(text.substr(at)).empty() &&
        trimJsonSpaces(text.substr(at)).front() == ']') {
        at = text.find(']', at);
    } else {
        for (;;) {
            const size_t end = endOfJsonItem(text, at);
            if (end == std::string_view::npos) {
                throw tools::Failure(
                    "the JSON document is not valid JSON: it ends inside the array");
            }
            const std::string_view item = trimJsonSpaces(text.substr(at, end - at));
            if (item.empty() || text[end] == '}') {
                throw tools::Failure("the JSON document is not valid JSON after rule " +
                                     std::to_string(items.size()));
            }
            if (items.size() == kMaxImportedRules) {
                throw tools::Failure("the file holds more than " +
                                     std::to_string(kMaxImportedRules) + " rules");
            }
            items.push_back(item);
            at = end;
            if (text[end] == ']') {
                break;
            }
            ++at;
        }
    }
    if (!trimJsonSpaces(text.substr(at + 1)).empty()) {
        throw tools::Failure("the JSON document is not valid JSON: text after its end");
    }
    return items;
}

std::vector<ZANTOPERFEVENT_CONF_SETTING> rulesOfJson(std::string_view text) {
    const std::vector<std::string_view> items = splitJsonArray(text);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules;
    rules.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string what = "rule " + std::to_string(i + 1) + " of the file";
        Json::Value item;
        std::string errors;
        if (!reader->parse(items[i].data(), items[i].data() + items[i].size(), &item, &errors)) {
            throw tools::Failure(what + ": not valid JSON: " + zpe::quoteForLog(errors, 200));
        }
        rules.push_back(ruleOfJson(item, what));
    }
    return rules;
}

// Whether `text` is a JSON document rather than a rule file. Both may start with '[', but a
// rule file's first section name starts with the rule's type, a number, and a JSON array's
// first item with '{' (or the array is empty).
bool looksLikeJson(std::string_view text) {
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos) {
        return false;
    }
    if (text[i] == '{') {
        return true;
    }
    if (text[i] != '[') {
        return false;
    }
    i = text.find_first_not_of(" \t\r\n", i + 1);
    return i != std::string_view::npos && (text[i] == '{' || text[i] == ']');
}

std::vector<ZANTOPERFEVENT_CONF_SETTING> rulesOfIni(const std::string& text,
                                                    const std::string& path) {
    // Counted before the check, which keeps a record of every section.
    size_t headers = 0;
    zpe::forEachLine(text, [&headers](std::string_view line) {
        line = tools::trimBlanks(line);
        if (!line.empty() && line.front() == '[' && line.back() == ']') {
            ++headers;
        }
    });
    if (headers > kMaxImportedRules) {
        throw tools::Failure("the file holds more than " + std::to_string(kMaxImportedRules) +
                             " rules");
    }
    const tools::RuleFileCheck check = tools::checkRuleFileText(text);
    if (!check.findings.empty()) {
        std::string lines;
        // A file of another kind altogether would give a finding per line.
        constexpr size_t kFindingsShown = 20;
        for (size_t i = 0; i < check.findings.size() && i < kFindingsShown; ++i) {
            lines += "\n  " + formatFinding(path, check.findings[i]);
        }
        if (check.findings.size() > kFindingsShown) {
            lines +=
                "\n  ... and " + std::to_string(check.findings.size() - kFindingsShown) + " more";
        }
        throw tools::Failure(
            "the store would not read the file as it is written"
            " ('zantoperfevent rules check' tells why):" +
            lines);
    }
    return check.rules;
}

// One change of an import, and how to take it back. A record takes 1.25 kB, so a change
// points at the imported rule and shares the one it replaces: at 100,000 rules, copies
// would cost hundreds of megabytes.
struct Change {
    const ZANTOPERFEVENT_CONF_SETTING* rule = nullptr;       // one of the import's rules
    std::shared_ptr<const ZANTOPERFEVENT_CONF_SETTING> old;  // the rule it replaces
};

// Takes back the changes made so far, the last first: an added rule is deleted, a replaced
// one set back. Returns whether every one was taken back.
bool takeBack(const std::vector<Change>& done) {
    bool whole = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const std::string name = tools::ruleSectionName(*it->rule);
        if (it->old) {
            ZANTOPERFEVENT_CONF_SETTING back = *it->old;
            std::snprintf(back.name, sizeof(back.name), "%s", name.c_str());
            whole = ZANTOPerfEventConfSet(&back) == 0 && whole;
        } else {
            whole = ZANTOPerfEventConfDelete(name.c_str()) == 0 && whole;
        }
    }
    return whole;
}

// The changes that importing `rules` makes, each stored rule that is the same as
// imported in `ret_unchanged`. Fails, changing nothing, on a rule stored with other fields
// unless `replace`.
std::vector<Change> planImport(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules, bool replace,
                               const std::string& path, std::vector<std::string>& ret_unchanged) {
    std::vector<std::string> unchanged;
    std::vector<Change> changes;
    std::string conflicts;
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        const std::optional<ZANTOPERFEVENT_CONF_SETTING> stored = tools::getRule(rule.name);
        if (stored && sameRule(*stored, rule)) {
            unchanged.push_back(rule.name);
        } else if (stored && !replace) {
            conflicts += (conflicts.empty() ? "" : ", ") + std::string(rule.name);
        } else {
            changes.push_back(
                {&rule,
                 stored ? std::make_shared<const ZANTOPERFEVENT_CONF_SETTING>(*stored) : nullptr});
        }
    }
    if (!conflicts.empty()) {
        throw tools::Failure("cannot import " + path +
                             ": these rules exist already with other fields: " + conflicts +
                             "; --replace replaces them; nothing was imported");
    }

    ret_unchanged = std::move(unchanged);
    return changes;
}

// Makes the changes in their order; one that fails takes back those made before it.
std::vector<Change> applyImport(const std::vector<Change>& changes, const std::string& path) {
    std::vector<Change> done;
    for (const Change& change : changes) {
        // A set of a stored rule goes through the store's set journal, so a rule that is
        // replaced is never lost, even by an import that is killed half-way.
        ZANTOPERFEVENT_CONF_SETTING rule = *change.rule;
        tools::clearStoreError();
        const int result = change.old ? ZANTOPerfEventConfSet(&rule) : ZANTOPerfEventConfAdd(&rule);
        if (result != 0) {
            const std::string reason = tools::storeFailureReason(tools::takeStoreError());
            const std::string what = "cannot import " + path + ": cannot " +
                                     (change.old ? "replace" : "add") + " the rule " +
                                     change.rule->name + (reason.empty() ? "" : ": " + reason);
            if (!takeBack(done)) {
                throw tools::Failure(what +
                                     "; the rules imported before it could not all be taken back");
            }
            throw tools::Failure(what + "; nothing was imported");
        }
        done.push_back(change);
    }

    return done;
}

// The text to import: the file `path`, or standard input for "-", refused beyond
// kMaxImportBytes before more than that is read (a device such as /dev/zero never ends).
std::string readImport(const std::string& path) {
    std::string text;
    const bool standardInput = path == "-";
    // With the status, a regular file above the cap is refused before it is read.
    struct stat st {};
    const int err = standardInput ? zpe::readDescriptorBounded(STDIN_FILENO, kMaxImportBytes,
                                                               zpe::OverCap::kFail, text, &st)
                                  : zpe::readFileBounded(path.c_str(), kMaxImportBytes,
                                                         zpe::OverCap::kFail, text, &st);
    const std::string name = standardInput ? "standard input" : path;
    if (err == EFBIG) {
        throw tools::Failure("cannot import " + name + ": it holds more than " +
                             std::to_string(kMaxImportBytes >> 20) +
                             " MiB, more than the rule store reads; nothing was imported");
    }
    if (err != 0) {
        throw tools::Failure("cannot read " + name + ": " + zpe::errnoText(err).text);
    }
    return text;
}

// The fields of `stored` that `imported` changes, "threshold 90 -> 95", in the order of
// the rule file.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> changedFields(
    const ZANTOPERFEVENT_CONF_SETTING& stored, const ZANTOPERFEVENT_CONF_SETTING& imported) {
    const auto yesNo = [](int enable) { return std::string(enable != 0 ? "yes" : "no"); };
    const std::pair<const char*, std::pair<std::string, std::string>> fields[] = {
        {"threshold", {std::to_string(stored.threshold), std::to_string(imported.threshold)}},
        {"max_retry", {std::to_string(stored.max_retry), std::to_string(imported.max_retry)}},
        {"min_check", {std::to_string(stored.min_check), std::to_string(imported.min_check)}},
        {"enable", {yesNo(stored.enable), yesNo(imported.enable)}},
        {"hash", {stored.hash, imported.hash}},
    };
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> changed;
    for (const auto& [field, values] : fields) {
        if (values.first != values.second) {
            changed.emplace_back(field, values);
        }
    }
    return changed;
}

// The line of a dry run for `rule`, whose change is `change` (null: none), with the rule
// added to its list in `plan`.
std::string planLine(const ZANTOPERFEVENT_CONF_SETTING& rule, const Change* change, bool replace,
                     Json::Value& plan) {
    const std::string name = rule.name;
    const std::string shown = tools::escapeNonUtf8(name);
    if (change == nullptr) {
        plan["unchanged"].append(name);
        return "would leave   " + shown + " as it is";
    }
    if (!change->old) {
        plan["added"].append(name);
        return "would add     " + shown;
    }
    Json::Value entry(Json::objectValue);
    entry["rule"] = name;
    entry["changes"] = Json::Value(Json::objectValue);
    std::string text;
    for (const auto& [field, values] : changedFields(*change->old, rule)) {
        entry["changes"][field]["from"] = values.first;
        entry["changes"][field]["to"] = values.second;
        text += (text.empty() ? "" : ", ") + field + " " + zpe::quoteForLog(values.first) + " -> " +
                zpe::quoteForLog(values.second);
    }
    plan["replaced"].append(entry);
    return "would change  " + shown + ": " + text + (replace ? "" : " (only with --replace)");
}

// What an import of `rules` would do, printed and changing nothing, one line per rule in
// the order of the file; fails as the import would, after printing it, when a rule exists
// with other fields and --replace is not given.
int printImportPlan(Context& ctx, const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules,
                    const std::string& path, bool replace, bool json) {
    std::vector<std::string> unchanged;
    const std::vector<Change> changes = planImport(rules, true, path, unchanged);
    std::map<std::string, const Change*> changeOf;
    size_t replaced = 0;
    for (const Change& change : changes) {
        changeOf[change.rule->name] = &change;
        if (change.old) {
            ++replaced;
        }
    }
    Json::Value plan(Json::objectValue);
    for (const char* member : {"added", "replaced", "unchanged"}) {
        plan[member] = Json::Value(Json::arrayValue);
    }
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        const auto found = changeOf.find(rule.name);
        const std::string line =
            planLine(rule, found == changeOf.end() ? nullptr : found->second, replace, plan);
        if (!json) {
            std::fprintf(ctx.out, "%s\n", line.c_str());
        }
    }
    const bool refused = replaced > 0 && !replace;
    if (json) {
        plan["dry_run"] = true;
        plan["would_import"] = !refused;
        tools::printJson(ctx.out, plan);
    } else {
        std::fprintf(ctx.out,
                     "dry run of %s: %zu to add, %zu to replace, %zu unchanged; nothing was "
                     "changed\n",
                     path.c_str(), changes.size() - replaced, replaced, unchanged.size());
    }
    if (refused) {
        planImport(rules, false, path, unchanged);  // throws the import's own refusal
    }
    return tools::kExitOk;
}

int importCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "FILE");
    const std::string path = args.positionals()[0];
    const std::string name = path == "-" ? "standard input" : path;
    const std::string text = readImport(path);
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules;
    try {
        rules = parseRuleImport(text, name);
    } catch (const tools::Failure& e) {
        throw tools::Failure("cannot import " + name + ": " + e.what() + "; nothing was imported");
    }
    if (args.has("dry-run")) {
        return printImportPlan(ctx, rules, name, args.has("replace"), args.has("json"));
    }

    // Every change is planned, and every conflict found, before the first is made.
    std::vector<std::string> unchanged;
    const std::vector<Change> changes = planImport(rules, args.has("replace"), name, unchanged);
    const std::vector<Change> done = applyImport(changes, name);
    std::vector<std::string> added;
    std::vector<std::string> replaced;
    for (const Change& change : done) {
        (change.old ? replaced : added).push_back(change.rule->name);
    }
    if (args.has("json")) {
        Json::Value result(Json::objectValue);
        const struct {
            const char* member;
            const std::vector<std::string>& names;
        } lists[] = {{"added", added}, {"replaced", replaced}, {"unchanged", unchanged}};
        for (const auto& list : lists) {
            result[list.member] = Json::Value(Json::arrayValue);
            for (const std::string& rule : list.names) {
                result[list.member].append(rule);
            }
        }
        tools::printJson(ctx.out, result);
    } else {
        std::fprintf(ctx.out, "imported %s: %zu added, %zu replaced, %zu unchanged\n", name.c_str(),
                     added.size(), replaced.size(), unchanged.size());
    }
    return tools::kExitOk;
}

}  // namespace

// The section name is built from the fields and is used for both the header and the "name" key, so
// the two cannot disagree even if a record's own `name` differs. A rule of type 0 with no service,
// resource 0 and level 0 becomes "[0__0_0]". `enable` is reduced to 1 or 0, the two values that
// `rules check` accepts.
std::string rulesAsIni(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules) {
    std::string text;
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        const std::string name = tools::ruleSectionName(rule);
        const std::pair<const char*, std::string> pairs[] = {
            {"name", name},
            {"service", rule.service},
            {"type", std::to_string(rule.type)},
            {"resource", std::to_string(rule.resource)},
            {"level", std::to_string(rule.level)},
            {"threshold", std::to_string(rule.threshold)},
            {"max_retry", std::to_string(rule.max_retry)},
            {"min_check", std::to_string(rule.min_check)},
            {"enable", rule.enable != 0 ? "1" : "0"},
            {"hash", rule.hash},
        };
        text += "[" + name + "]\n";
        for (const auto& [key, value] : pairs) {
            text += std::string("\t") + key + "=" + value + "\n";
        }
    }
    return text;
}

Json::Value rulesAsJson(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules) {
    Json::Value list(Json::arrayValue);
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        // JSON carries text only: a hand-edited name that is no UTF-8 would come back from
        // an import as another name, so it does not go out at all.
        for (const auto& [field, text] : {std::pair<const char*, const char*>{"name", rule.name},
                                          {"object name", rule.service},
                                          {"hash", rule.hash}}) {
            if (!tools::isValidUtf8(text)) {
                throw tools::Failure("the rule " + tools::escapeNonUtf8(rule.name) + ": its " +
                                     field +
                                     " is not UTF-8 text, which JSON cannot carry byte for "
                                     "byte; 'rules export --rule NAME' leaves it out, 'rules "
                                     "add' can store it anew under a name that is text");
            }
        }
        list.append(tools::ruleToJson(rule));
    }
    return list;
}

std::vector<ZANTOPERFEVENT_CONF_SETTING> parseRuleImport(const std::string& text,
                                                         const std::string& path) {
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules =
        looksLikeJson(text) ? rulesOfJson(text) : rulesOfIni(text, path);
    std::set<std::string> names;
    for (ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        const std::string name = tools::ruleSectionName(rule);
        checkImportedRule(rule, "rule " + name);
        if (!names.insert(name).second) {
            throw tools::Failure("rule " + name + " is given twice");
        }
        std::snprintf(rule.name, sizeof(rule.name), "%s", name.c_str());
    }
    return rules;
}

Command rulesImportCommand() {
    return {"import",
            "rules import FILE|- [--replace] [--dry-run] [--json]",
            "Stores the rules of FILE (standard input for -), an export of 'rules export --format "
            "ini' or '--format\n"
            "json' (or a rule file), all of them or none: every rule is checked first, as\n"
            "'rules add' checks its options, and an INI file as 'rules check' checks it. A rule\n"
            "that exists already with the same fields is left as it is; one with other fields\n"
            "stops the import, unless --replace is given. When a change fails, the changes\n"
            "made before it are taken back. An input beyond 64 MiB or 100,000 rules is\n"
            "refused before it is read whole.\n\n"
            "  --replace  replace the stored rules of the same names\n"
            "  --dry-run  print what would be added, changed (field by field) and left as it\n"
            "             is, and change nothing\n"
            "  --json     print {\"added\", \"replaced\", \"unchanged\"}: arrays of rule names\n"
            "             (with --dry-run, each replaced one as {\"rule\", \"changes\": {FIELD:\n"
            "             {\"from\", \"to\"}}})\n",
            {{"replace", false}, {"dry-run", false}, {"json", false}},
            importCommand,
            {"rules import rules.json --dry-run", "rules import --replace - <rules.ini"}};
}

}  // namespace zpe::cli
