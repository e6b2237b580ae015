#include "rule_transfer.h"

#include <zantoutil/log.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A new rule of an import that leaves a field out gets what `rules add` gives it.
constexpr int kDefaultMaxRetry = 3;
constexpr int kDefaultMinCheck = 10;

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
    for (const auto& field : policy) {
        const std::string fault = tools::policyFieldFault(field.field, field.value);
        if (!fault.empty()) {
            throw tools::Failure(fieldFaultText(what, field.name, fault));
        }
    }
    const struct {
        const char* name;
        std::string text;
        size_t size;
        const char* forbidden;
    } texts[] = {{"service", rule.service, sizeof(rule.service), "[]"},
                 {"hash", rule.hash, sizeof(rule.hash), ""}};
    for (const auto& text : texts) {
        std::string fault = tools::textFieldFault(text.text, text.size, text.forbidden);
        if (fault.empty() && !tools::isValidUtf8(text.text)) {
            fault = "not valid UTF-8 text";
        }
        if (!fault.empty()) {
            throw tools::Failure(fieldFaultText(what, text.name, fault));
        }
    }
}

int jsonInt(const Json::Value& rule, const char* member, int fallback, const std::string& what,
            bool required) {
    if (!rule.isMember(member)) {
        if (required) {
            throw tools::Failure(what + ": \"" + member + "\" is missing");
        }
        return fallback;
    }
    const Json::Value& value = rule[member];
    if (!value.isInt()) {
        throw tools::Failure(what + ": \"" + member + "\" is not a whole number within 32 bits");
    }
    return value.asInt();
}

std::string jsonText(const Json::Value& rule, const char* member, const std::string& what) {
    if (!rule.isMember(member)) {
        return "";
    }
    if (!rule[member].isString()) {
        throw tools::Failure(what + ": \"" + member + "\" is not a text");
    }
    return rule[member].asString();
}

// A name or a number, as text; any other JSON value is no name.
std::string scalarText(const Json::Value& value) {
    return value.isString() || value.isInt() ? value.asString() : "?";
}

// A rule of a JSON export: the members that `rules list --json` prints. "type" and
// "resource" may be given by name or by number, as the options take them.
ZANTOPERFEVENT_CONF_SETTING ruleOfJson(const Json::Value& json, const std::string& what) {
    if (!json.isObject()) {
        throw tools::Failure(what + ": not a JSON object");
    }
    ZANTOPERFEVENT_CONF_SETTING rule{};
    try {
        const Json::Value& type = json["type"];
        if (type.isNull()) {
            throw tools::Failure(what + ": \"type\" is missing");
        }
        rule.type = static_cast<int>(tools::parseKind(scalarText(type), "\"type\"").kind);
        const Json::Value& resource =
            json.isMember("resource_number") ? json["resource_number"] : json["resource"];
        if (resource.isNull()) {
            throw tools::Failure(what + ": \"resource\" is missing");
        }
        rule.resource = tools::parseResource(scalarText(resource), "\"resource\"");
    } catch (const tools::UsageError& e) {
        throw tools::Failure(what + ": " + e.what());
    }
    const std::string object =
        json.isMember("object") ? jsonText(json, "object", what) : jsonText(json, "service", what);
    const std::string hash = jsonText(json, "hash", what);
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

std::vector<ZANTOPERFEVENT_CONF_SETTING> rulesOfJson(const Json::Value& document) {
    if (!document.isArray()) {
        throw tools::Failure("the JSON document is not an array of rules");
    }
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules;
    for (Json::ArrayIndex i = 0; i < document.size(); ++i) {
        rules.push_back(ruleOfJson(document[i], "rule " + std::to_string(i + 1) + " of the file"));
    }
    return rules;
}

std::vector<ZANTOPERFEVENT_CONF_SETTING> rulesOfIni(const std::string& text,
                                                    const std::string& path) {
    const tools::RuleFileCheck check = tools::checkRuleFileText(text);
    if (!check.findings.empty()) {
        std::string lines;
        for (const tools::RuleFileFinding& finding : check.findings) {
            lines += "\n  " + formatFinding(path, finding);
        }
        throw tools::Failure(
            "the store would not read the file as it is written"
            " ('zantoperfevent rules check' tells why):" +
            lines);
    }
    return check.rules;
}

bool parsesAsJson(const std::string& text, Json::Value& ret_document) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &ret_document, &errors);
}

// One change of an import, and how to take it back.
struct Change {
    ZANTOPERFEVENT_CONF_SETTING rule{};
    std::optional<ZANTOPERFEVENT_CONF_SETTING> old;  // the rule it replaces
};

// Takes back the changes made so far, the last first: an added rule is deleted, a replaced
// one set back. Returns whether every one was taken back.
bool takeBack(const std::vector<Change>& done) {
    bool whole = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const std::string name = tools::ruleSectionName(it->rule);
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
            changes.push_back({rule, stored});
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
        ZANTOPERFEVENT_CONF_SETTING rule = change.rule;
        tools::clearStoreError();
        const int result = change.old ? ZANTOPerfEventConfSet(&rule) : ZANTOPerfEventConfAdd(&rule);
        if (result != 0) {
            const std::string reason = tools::storeFailureReason(tools::takeStoreError());
            const std::string what = "cannot import " + path + ": cannot " +
                                     (change.old ? "replace" : "add") + " the rule " +
                                     change.rule.name + (reason.empty() ? "" : ": " + reason);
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

int importCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "FILE");
    const std::string path = args.positionals()[0];
    const std::optional<std::string> text = tools::readTextFile(path);
    if (!text) {
        throw tools::Failure("cannot read " + path + ": " + zpe::errnoText(ENOENT).text);
    }
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules;
    try {
        rules = parseRuleImport(*text, path);
    } catch (const tools::Failure& e) {
        throw tools::Failure("cannot import " + path + ": " + e.what() + "; nothing was imported");
    }

    // Every change is planned, and every conflict found, before the first is made.
    std::vector<std::string> unchanged;
    const std::vector<Change> changes = planImport(rules, args.has("replace"), path, unchanged);
    const std::vector<Change> done = applyImport(changes, path);
    std::vector<std::string> added;
    std::vector<std::string> replaced;
    for (const Change& change : done) {
        (change.old ? replaced : added).push_back(change.rule.name);
    }
    if (args.has("json")) {
        Json::Value result(Json::objectValue);
        const struct {
            const char* member;
            const std::vector<std::string>& names;
        } lists[] = {{"added", added}, {"replaced", replaced}, {"unchanged", unchanged}};
        for (const auto& list : lists) {
            result[list.member] = Json::Value(Json::arrayValue);
            for (const std::string& name : list.names) {
                result[list.member].append(name);
            }
        }
        tools::printJson(ctx.out, result);
    } else {
        std::fprintf(ctx.out, "imported %s: %zu added, %zu replaced, %zu unchanged\n", path.c_str(),
                     added.size(), replaced.size(), unchanged.size());
    }
    return tools::kExitOk;
}

}  // namespace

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
        list.append(tools::ruleToJson(rule));
    }
    return list;
}

std::vector<ZANTOPERFEVENT_CONF_SETTING> parseRuleImport(const std::string& text,
                                                         const std::string& path) {
    Json::Value document;
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules =
        parsesAsJson(text, document) ? rulesOfJson(document) : rulesOfIni(text, path);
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
            "rules import FILE [--replace] [--json]",
            "Stores the rules of FILE, an export of 'rules export --format ini' or '--format\n"
            "json' (or a rule file), all of them or none: every rule is checked first, as\n"
            "'rules add' checks its options, and an INI file as 'rules check' checks it. A rule\n"
            "that exists already with the same fields is left as it is; one with other fields\n"
            "stops the import, unless --replace is given. When a change fails, the changes\n"
            "made before it are taken back.\n\n"
            "  --replace  replace the stored rules of the same names\n"
            "  --json     print {\"added\", \"replaced\", \"unchanged\"}: arrays of rule names\n",
            {{"replace", false}, {"json", false}},
            importCommand,
            {"rules import rules.json --dry-run", "rules import --replace - <rules.ini"}};
}

}  // namespace zpe::cli
