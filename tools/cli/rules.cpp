// zantoperfevent rules list|get|add|set|delete: the rule configuration file.

#include <zantoutil/text.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "command.h"
#include "no_value.h"
#include "objects.h"
#include "output.h"
#include "rule_file_check.h"
#include "rule_records.h"
#include "rule_transfer.h"
#include "rules_export.h"
#include "store_failure.h"
#include "text.h"
#include "units.h"

namespace zpe::cli {

namespace {

// New rules get these unless the options say otherwise.
constexpr int kDefaultMaxRetry = 3;
// Seconds between two checks. Both defaults are also spelled out in the help text of "add" in
// runRules, so a change here needs the same change there.
constexpr int kDefaultMinCheck = 10;

// Shared by the help of "add" and "set". It describes by hand the options that fieldOptions
// declares, so an option added to one must be added to the other.
std::string fieldHelp() {
    return "  --type KIND         kind of object: system (0), volume (1), lun (2), service (3),\n"
           "                      internal (4)\n"
           "  --service NAME      the object's name (volume path, LUN or service name); a\n"
           "                      system or internal rule takes none\n"
           "  --resource RES      by name or by its number 0 to 10; the threshold is in its\n"
           "                      unit:\n" +
           tools::resourceUnitHelp(22) +
           "  --level N           the rule's level: the severity that its events and alerts\n"
           "                      carry (0 info, 1 warning, 2 and above critical), and part of\n"
           "                      the rule's identity, so that one resource of one object may\n"
           "                      have a rule at each level, each with its own threshold\n"
           "  --threshold N       the value at or above which the rule counts as reached\n"
           "                      (0 or more)\n"
           "  --max-retry N       consecutive checks at or above the threshold to reach it\n"
           "  --min-check S       seconds between two checks\n"
           "  --enable yes|no     switch the rule on or off\n"
           "  --hash TEXT         free text kept with the rule (at most 63 characters)\n"
           "  --json              print the rule as JSON\n";
}

// The flag beside each name tells whether the option takes a value; only json is a bare switch.
// setCommand also walks this list to see whether there is anything to change, so a new field
// option counts there without further work, while a new output switch would have to be excluded
// there as json is.
std::vector<OptionDef> fieldOptions() {
    return {{"type", true},      {"service", true},   {"resource", true},  {"level", true},
            {"threshold", true}, {"max-retry", true}, {"min-check", true}, {"enable", true},
            {"hash", true},      {"json", false}};
}

// Turns a fault that textFieldFault describes into a usage error that begins with the option's
// name. `fieldSize` is the whole size of the char array, terminator included, and the check has to
// come before copyText, which would cut a longer text without a word.
void checkText(const std::string& text, size_t fieldSize, const std::string& what,
               const char* forbidden) {
    const std::string fault = tools::textFieldFault(text, fieldSize, forbidden);
    if (!fault.empty()) {
        throw tools::UsageError(what + ": " + fault);
    }
}

// Two steps that fail apart: a text that is no integer fails in parseInt, and an integer outside
// what `field` allows fails in policyFieldFault. Both messages carry `what`, the option's name.
int parsePolicyField(const std::string& text, const std::string& what, tools::PolicyField field) {
    const int value = tools::parseInt(text, what);
    const std::string fault = tools::policyFieldFault(field, value);
    if (!fault.empty()) {
        throw tools::UsageError(what + ": " + fault);
    }
    return value;
}

// N is deduced from the array, so the bound cannot disagree with the field. snprintf stores at
// most N - 1 characters and ends them with a zero byte; anything longer is cut, so texts from the
// command line go through checkText first.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// Applies the field options to `rule`; returns whether one of the identity fields that
// choose the object was given.
bool applyFields(const ParsedArgs& args, ZANTOPERFEVENT_CONF_SETTING& rule) {
    bool objectChanged = false;
    // The type has to be applied before the resource, because the resource is read against the
    // kind that rule.type holds by then. With "--type volume --resource X" on a stored service
    // rule, X is looked up among the volume resources, in whichever order the options were typed.
    if (auto text = args.value("type")) {
        rule.type = static_cast<int>(tools::parseKind(*text, "--type").kind);
        objectChanged = true;
    }
    if (auto text = args.value("service")) {
        // The service becomes part of the section name, which the rule file holds as "[name]", so
        // brackets are refused: they would make the header ambiguous. The hash below goes into no
        // header and has no forbidden characters.
        checkText(*text, sizeof(rule.service), "--service", "[]");
        copyText(rule.service, *text);
        objectChanged = true;
    }
    if (auto text = args.value("resource")) {
        // Null only when "set" works on a stored rule whose type number is no known kind, as after
        // a hand edit. The resource is then parsed without regard to the kind, and
        // checkRuleObject, which runs because objectChanged becomes true, refuses the rule for its
        // type.
        const tools::KindInfo* kind = tools::kindOfType(rule.type);
        rule.resource = kind != nullptr ? tools::parseResourceOf(*kind, *text, "--resource")
                                        : tools::parseResource(*text, "--resource");
        objectChanged = true;
    }
    if (auto text = args.value("level")) {
        // Does not set objectChanged: the level is part of the rule's name but does not change
        // what is measured. A caller that needs to know whether the name changed must therefore
        // compare section names, as setCommand does, and not rely on the return value.
        rule.level = tools::parseInt(*text, "--level");
    }
    if (auto text = args.value("threshold")) {
        rule.threshold = parsePolicyField(*text, "--threshold", tools::PolicyField::Threshold);
    }
    if (auto text = args.value("max-retry")) {
        rule.max_retry = parsePolicyField(*text, "--max-retry", tools::PolicyField::MaxRetry);
    }
    if (auto text = args.value("min-check")) {
        rule.min_check = parsePolicyField(*text, "--min-check", tools::PolicyField::MinCheck);
    }
    if (auto text = args.value("enable")) {
        // The field is an int that holds 0 or 1; the filters in this file treat any nonzero value
        // as enabled.
        rule.enable = tools::parseBool(*text, "--enable") ? 1 : 0;
    }
    if (auto text = args.value("hash")) {
        checkText(*text, sizeof(rule.hash), "--hash", "");
        copyText(rule.hash, *text);
    }
    return objectChanged;
}

// Checks that the rule's kind measures its resource; warns on standard error when the rule
// can have no value yet (a service that the service configuration does not know, or gives
// no control group), which is no reason to refuse it: the service may be installed later.
void checkRuleObject(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    // The type is checked first because both calls below need the KindInfo it leads to.
    const tools::KindInfo* kind = tools::kindOfType(rule.type);
    if (kind == nullptr) {
        throw tools::UsageError("unknown type " + std::to_string(rule.type));
    }
    tools::checkObject(*kind, rule.service, rule.resource);
    tools::NoValueReason reason;
    // Only a service gets this lookup, since the && stops before the call for the other kinds.
    // `reason` is read only after the call returned true.
    if (kind->kind == tools::ObjectKind::Service &&
        tools::findReasonNotToMeasure(*kind, rule.service, rule.resource, reason)) {
        std::fprintf(stderr,
                     "zantoperfevent: warning: %s; the rule has no value until it is known\n",
                     reason.text.c_str());
    }
}

// JSON output is an array even for one rule or none, so readers of a list can count on one shape.
// printRule prints a bare object instead, and borrows the table from here for its text form.
void printRules(Context& ctx, const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules, bool json) {
    if (json) {
        Json::Value list(Json::arrayValue);
        for (const auto& rule : rules) {
            list.append(tools::ruleToJson(rule));
        }
        tools::printJson(ctx.out, list);
        return;
    }
    tools::Table table(tools::ruleTableHeaders());
    for (const auto& rule : rules) {
        table.addRow(tools::ruleTableRow(rule));
    }
    table.print(ctx.out);
}

void printRule(Context& ctx, const ZANTOPERFEVENT_CONF_SETTING& rule, bool json) {
    if (json) {
        tools::printJson(ctx.out, tools::ruleToJson(rule));
    } else {
        // The braces build a list of one, so a single rule appears under the same headers as in
        // "rules list".
        printRules(ctx, {rule}, false);
    }
}

// The Failure of a store call that just failed: what was to be done, and why it could not
// be, in words that say what to do.
tools::Failure storeFailure(const std::string& what, const tools::StoreError& error) {
    // The reason may be empty, in which case the message ends after `what` with no dangling colon.
    // Callers pass the error taken right after the failed call, since a later store call could
    // replace it.
    const std::string reason = tools::storeFailureReason(error);
    return tools::Failure(what + (reason.empty() ? "" : ": " + reason));
}

// Returns the rule as the store holds it now, or throws a Failure that names the missing rule. The
// commands use it both to read a rule and to prove that a name exists.
ZANTOPERFEVENT_CONF_SETTING storedRule(const std::string& name) {
    auto rule = tools::getRule(name);
    if (!rule) {
        throw tools::Failure("no rule named '" + name + "' in " + kRuleFile);
    }
    return *rule;
}

int listCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules = tools::listRules();
    if (args.has("enabled")) {
        std::vector<ZANTOPERFEVENT_CONF_SETTING> enabled;
        for (const auto& rule : rules) {
            // Any nonzero value counts as enabled, so a hand-edited enable=2 is listed too. The
            // file's order is kept.
            if (rule.enable != 0) {
                enabled.push_back(rule);
            }
        }
        rules.swap(enabled);
    }
    printRules(ctx, rules, args.has("json"));
    return tools::kExitOk;
}

int getCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "NAME");
    printRule(ctx, storedRule(args.positionals()[0]), args.has("json"));
    return tools::kExitOk;
}

int addCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "field options only");
    // Checked before any value is parsed, so a missing option is reported ahead of a bad value in
    // another. The service is not in this list because system and internal rules take none;
    // checkRuleObject decides that once the kind is known.
    for (const char* required : {"type", "resource", "threshold"}) {
        if (!args.has(required)) {
            throw tools::UsageError(std::string("--") + required + " is required");
        }
    }
    // The braces zero every field, so without --level the level is 0 and without --service or
    // --hash the text is empty. The defaults must be set before applyFields, which overwrites only
    // the fields whose options were given.
    ZANTOPERFEVENT_CONF_SETTING rule{};
    rule.max_retry = kDefaultMaxRetry;
    rule.min_check = kDefaultMinCheck;
    rule.enable = 1;
    applyFields(args, rule);
    checkRuleObject(rule);
    // The name follows from the fields, so it can be computed only after applyFields. For type
    // service (3), service web, resource 0 and no --level it is 3_web_0_0, and a second add with
    // those four values is refused below even if its threshold differs.
    const std::string name = tools::ruleSectionName(rule);
    if (ZANTOPerfEventIsConfExisted(name.c_str()) == 1) {
        throw tools::Failure("a rule named '" + name + "' exists already; 'rules set' changes it");
    }
    // Cleared right before the call, so that the error taken after a failure belongs to this add
    // and not to an earlier store call.
    tools::clearStoreError();
    if (ZANTOPerfEventConfAdd(&rule) != 0) {
        throw storeFailure("cannot add the rule '" + name + "' to " + kRuleFile,
                           tools::takeStoreError());
    }
    // Reads the rule back instead of printing the local copy, so the output shows what the store
    // really holds, including the name field, which is never filled in here.
    printRule(ctx, storedRule(name), args.has("json"));
    return tools::kExitOk;
}

// The store replaces a rule by removing its section and adding the new one at the end of
// the file, as it always has. A person who changes one field expects the rule where it was,
// so the tool moves the rules that followed it back behind it, each set again as it is
// stored (the store's set: each one safe from a kill, none lost). That is one set per rule
// that followed, so beyond kMostRulesMovedBack the rule stays at the end, and the tool says
// so. Only rules that the store would set back under their own name are moved: a hand-edited
// section whose fields give another name would be renamed, and one given twice would lose
// its twin.
constexpr size_t kMostRulesMovedBack = 200;

// The rules after `name` in the file, when each of them can be set again as it is; nullopt
// when one cannot, with the reason in `ret_reason`.
std::optional<std::vector<ZANTOPERFEVENT_CONF_SETTING>> rulesAfter(const std::string& name,
                                                                   std::string& ret_reason) {
    const std::vector<ZANTOPERFEVENT_CONF_SETTING> rules = tools::listRules();
    // Finds the first section of that name. If the rule has gone since the caller read it, the
    // list below is empty and nothing will be moved.
    const auto at = std::find_if(rules.begin(), rules.end(),
                                 [&name](const auto& rule) { return name == rule.name; });
    std::vector<ZANTOPERFEVENT_CONF_SETTING> after(at == rules.end() ? rules.end() : at + 1,
                                                   rules.end());
    // Tested before the other two conditions, so a long file gets this reason even if it also
    // holds a doubled section. Exactly 200 followers are still moved; 201 are not.
    if (after.size() > kMostRulesMovedBack) {
        ret_reason = std::to_string(after.size()) + " rules follow it, more than the " +
                     std::to_string(kMostRulesMovedBack) + " that it moves back";
        return std::nullopt;
    }
    std::set<std::string> names;
    // Looks through the whole file and not just the followers, because the twin of a follower may
    // stand before the changed rule. In a file with the sections X, A, X, a change of A would set
    // the last X again and so touch both.
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        if (!names.insert(rule.name).second) {
            ret_reason = "the file holds the section [" + tools::escapeNonUtf8(rule.name) +
                         "] twice ('rules check' shows it)";
            return std::nullopt;
        }
    }
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : after) {
        // The store files a set rule under the name its fields give. A section [0__1_0] whose
        // level field says 2 would come back as 0__1_2, so one such follower is enough to leave
        // all of them where they are.
        if (tools::ruleSectionName(rule) != rule.name) {
            ret_reason = "the fields of the rule " + tools::escapeNonUtf8(rule.name) +
                         " give another name ('rules check' shows it)";
            return std::nullopt;
        }
    }
    return after;
}

// Sets each of `rules` again as it is stored, in their order, which moves them to the end of
// the file behind the rule just set. Returns false at the first that fails.
bool moveRulesBehind(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules) {
    // Order matters. From A B C D, a change of B leaves A C D B; setting C again gives A D B C,
    // and setting D again gives A B C D. The loop variable is a copy because it is replaced by the
    // freshly read rule.
    for (ZANTOPERFEVENT_CONF_SETTING rule : rules) {
        const std::optional<ZANTOPERFEVENT_CONF_SETTING> stored = tools::getRule(rule.name);
        if (!stored) {
            continue;  // deleted by another process meanwhile
        }
        // The rule is read again just before it is set, so a change that another process made
        // since the list was taken is kept and not overwritten with the older copy.
        rule = *stored;
        // Cleared for each rule, so after a return of false the pending store error is that of the
        // set that failed; setCommand takes it for its message.
        tools::clearStoreError();
        if (ZANTOPerfEventConfSet(&rule) != 0) {
            return false;
        }
    }
    return true;
}

int setCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "NAME");
    const std::string oldName = args.positionals()[0];
    bool anyField = false;
    // json only chooses the output form, so "rules set NAME --json" alone is still a usage error.
    for (const OptionDef& option : fieldOptions()) {
        anyField = anyField || (option.name != "json" && args.has(option.name));
    }
    if (!anyField) {
        throw tools::UsageError("nothing to change: give at least one field option");
    }
    // Kept unchanged beside the edited copy, because it is what gets added back if the set fails
    // halfway.
    const ZANTOPERFEVENT_CONF_SETTING old = storedRule(oldName);
    ZANTOPERFEVENT_CONF_SETTING rule = old;
    // The object is checked only when type, service or resource was given. A new threshold or
    // level can thus be set on a rule without the service warning, and without a refusal over
    // fields the caller did not touch.
    if (applyFields(args, rule)) {
        checkRuleObject(rule);
    }
    // Differs from oldName when an identity field changed, but also when the stored fields never
    // matched the section header; such a rule is renamed by any change, even of its threshold
    // alone. When the names are equal, the existing section is the rule itself and no clash.
    const std::string newName = tools::ruleSectionName(rule);
    if (newName != oldName && ZANTOPerfEventIsConfExisted(newName.c_str()) == 1) {
        throw tools::Failure("a rule named '" + newName + "' exists already");
    }
    // The name field must still hold the old section name, which tells the store what to replace,
    // while the other fields already describe the new rule and give its new name.
    copyText(rule.name, oldName);
    std::string unmoved;
    // Has to be read before the set: afterwards the rule stands at the end of the file and its
    // former place can no longer be told. An empty result is not a refusal, only a hint that the
    // rule was last; `unmoved` is filled only on nullopt.
    const std::optional<std::vector<ZANTOPERFEVENT_CONF_SETTING>> after =
        rulesAfter(oldName, unmoved);
    tools::clearStoreError();
    if (ZANTOPerfEventConfSet(&rule) != 0) {
        // Taken before the calls below, which go to the store too and could replace the error that
        // explains the failure.
        const tools::StoreError error = tools::takeStoreError();
        // The store deletes the old section before it adds the new one; put the old rule
        // back if it went, so that a failed change leaves the file as it was.
        if (ZANTOPerfEventIsConfExisted(oldName.c_str()) != 1) {
            ZANTOPerfEventConfAdd(&old);
        }
        throw storeFailure("cannot change the rule '" + oldName + "' in " + kRuleFile, error);
    }
    if (newName != oldName) {
        std::fprintf(stderr, "zantoperfevent rules set: the rule '%s' is now named '%s'\n",
                     oldName.c_str(), newName.c_str());
    }
    // From here on the change itself is stored, so trouble with the file order is reported on
    // standard error only, and the command still prints the rule and exits with success.
    if (!after) {
        std::fprintf(stderr,
                     "zantoperfevent rules set: the rule '%s' is now the last of the file: %s\n",
                     newName.c_str(), unmoved.c_str());
    } else if (!moveRulesBehind(*after)) {
        std::fprintf(stderr,
                     "zantoperfevent rules set: the rule '%s' was changed, but not all of the "
                     "rules after it could be moved back behind it: %s\n",
                     newName.c_str(), tools::storeFailureReason(tools::takeStoreError()).c_str());
    }
    // Read under the new name, since after a rename the old one no longer leads to this rule.
    printRule(ctx, storedRule(newName), args.has("json"));
    return tools::kExitOk;
}

int checkCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 1, "[FILE]");
    const std::string path = args.positionals().empty() ? kRuleFile : args.positionals()[0];
    const std::optional<tools::RuleFileCheck> check = tools::checkRuleFile(path);
    // A file the user named must exist, but a missing default rule file just means that there are
    // no rules: that case goes on with an empty result, reports no finding and exits with success.
    if (!check && !args.positionals().empty()) {
        throw tools::Failure("cannot read " + path + ": no such file");
    }
    // Stands in when there is no file, so the JSON branch and the exit status need no case of
    // their own. It is declared at function level because `found` refers to it to the end.
    const tools::RuleFileCheck empty;
    const tools::RuleFileCheck& found = check ? *check : empty;
    if (args.has("json")) {
        Json::Value json(Json::objectValue);
        json["file"] = path;
        json["sections"] = found.sections;
        // Set to an empty array first, so that without findings the output holds [] and not a
        // missing or null member.
        json["findings"] = Json::Value(Json::arrayValue);
        for (const tools::RuleFileFinding& finding : found.findings) {
            Json::Value item(Json::objectValue);
            item["line"] = finding.line;
            item["section"] = finding.section;
            item["text"] = finding.text;
            json["findings"].append(item);
        }
        tools::printJson(ctx.out, json);
    } else if (!check) {
        std::fprintf(ctx.out, "%s: no such file, so no rules\n", zpe::quoteForLog(path).c_str());
    } else {
        for (const tools::RuleFileFinding& finding : found.findings) {
            std::fprintf(ctx.out, "%s\n", formatFinding(path, finding).c_str());
        }
        std::fprintf(ctx.out, "%s: %d section%s, %zu finding%s\n", zpe::quoteForLog(path).c_str(),
                     found.sections, found.sections == 1 ? "" : "s", found.findings.size(),
                     found.findings.size() == 1 ? "" : "s");
    }
    // The exit status depends on the findings alone and is the same for text and JSON, so a script
    // can test it without reading the output.
    return found.findings.empty() ? tools::kExitOk : tools::kExitFailure;
}

int deleteCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "NAME");
    const std::string name = args.positionals()[0];
    // Called only for its exception: an unknown name fails here with "no rule named" before the
    // store is asked to delete anything.
    storedRule(name);
    tools::clearStoreError();
    if (ZANTOPerfEventConfDelete(name.c_str()) != 0) {
        throw storeFailure("cannot delete the rule '" + name + "' from " + kRuleFile,
                           tools::takeStoreError());
    }
    if (args.has("json")) {
        Json::Value json(Json::objectValue);
        json["rule"] = name;
        json["deleted"] = true;
        tools::printJson(ctx.out, json);
    } else {
        std::fprintf(ctx.out, "deleted %s\n", name.c_str());
    }
    return tools::kExitOk;
}

// Fails unless each of `names` names a stored rule (an enabled one, with `enabledOnly`).
void checkRuleSelectors(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& stored,
                        const std::vector<std::string>& names, bool enabledOnly) {
    // The first name that fits no rule ends the command. With enabledOnly, a rule that exists but
    // is switched off gets a message of its own, so that the user does not go looking for a typing
    // mistake.
    for (const std::string& name : names) {
        const auto rule = std::find_if(stored.begin(), stored.end(), [&](const auto& candidate) {
            return name == candidate.name;
        });
        if (rule == stored.end()) {
            throw tools::Failure("--rule " + name + ": no rule of that name in " + kRuleFile +
                                 " ('rules list' shows them)");
        }
        if (enabledOnly && rule->enable == 0) {
            throw tools::Failure("--rule " + name +
                                 ": the rule is switched off, and the alerting rules hold only "
                                 "the enabled ones");
        }
    }
}

// The rules that --rule and --kind select, in the file's order. A selector that selects
// nothing is a mistake (a mistyped name, a kind with no rule), not an empty export: a file
// that holds no alert looks like one that works. `enabledOnly`: only switched-on rules
// count, as the alerting rules hold no other.
std::vector<ZANTOPERFEVENT_CONF_SETTING> selectedRules(const ParsedArgs& args, bool enabledOnly) {
    const std::vector<ZANTOPERFEVENT_CONF_SETTING> stored = tools::listRules();
    const std::vector<std::string> names = args.values("rule");
    std::vector<std::string> kinds;
    // Kinds are replaced by the name from the kind table, because the comparison below is by that
    // name. parseKind throws on an unknown kind, before any rule is selected.
    for (const std::string& kind : args.values("kind")) {
        kinds.emplace_back(tools::parseKind(kind, "--kind").name);
    }
    const auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    checkRuleSelectors(stored, names, enabledOnly);
    std::vector<ZANTOPERFEVENT_CONF_SETTING> selected;
    std::vector<std::string> kindsSeen;
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : stored) {
        const tools::KindInfo* kind = tools::kindOfType(rule.type);
        // Repeated values of one option widen the choice, while --rule and --kind together narrow
        // it: "--rule A --rule B --kind lun" selects those of A and B that are LUN rules. An empty
        // list does not restrict. A rule of unknown type fits no --kind and is selected only when
        // none is given.
        if ((names.empty() || has(names, rule.name)) &&
            (kinds.empty() || (kind != nullptr && has(kinds, kind->name))) &&
            (!enabledOnly || rule.enable != 0)) {
            selected.push_back(rule);
            kindsSeen.emplace_back(kind != nullptr ? kind->name : "");
        }
    }
    // Each kind must have matched at least one selected rule. With "--rule A --kind lun" where A
    // is a volume rule, nothing is selected and the message adds "among the --rule names", since
    // LUN rules may well exist outside that choice.
    for (const std::string& kind : kinds) {
        if (!has(kindsSeen, kind)) {
            throw tools::Failure("--kind " + kind + ": no " + (enabledOnly ? "enabled " : "") +
                                 "rule of that kind" +
                                 (names.empty() ? "" : " among the --rule names"));
        }
    }
    return selected;
}

int exportCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    // A missing --format becomes an empty text, which fits none of the three forms and ends in the
    // usage error further down.
    const std::string format = args.value("format").value_or("");
    if (format == "ini" || format == "json") {
        // Options that only the Prometheus form reads are refused here and not ignored, so nobody
        // believes that an ini or json export was narrowed by --instance or --job.
        for (const char* option : {"evaluate", "group-by", "instance", "job"}) {
            if (args.has(option)) {
                throw tools::UsageError(std::string("--") + option +
                                        " goes with --format prometheus only");
            }
        }
        // Switched-off rules are included: these two forms carry rules to another appliance, where
        // "rules import" stores them with their enable value.
        const std::vector<ZANTOPERFEVENT_CONF_SETTING> rules = selectedRules(args, false);
        if (format == "ini") {
            std::fputs(rulesAsIni(rules).c_str(), ctx.out);
        } else {
            // The whole value is built before anything is printed, so a rule whose texts cannot go
            // into JSON fails the command with no partial array in the output.
            tools::printJson(ctx.out, rulesAsJson(rules));
        }
        return tools::kExitOk;
    }
    if (format != "prometheus") {
        throw tools::UsageError("--format: one of ini, json and prometheus, not '" + format + "'");
    }
    monitor::ExportOptions options;
    // Without the option the default of ExportOptions stays in force. The value is checked first,
    // so the choice below has only two cases left.
    if (const std::optional<std::string> evaluate = args.value("evaluate")) {
        if (*evaluate != "reached" && *evaluate != "values") {
            throw tools::UsageError("--evaluate: '" + *evaluate +
                                    "' is not one of reached, values");
        }
        options.evaluate =
            *evaluate == "values" ? monitor::Evaluate::Values : monitor::Evaluate::Reached;
    }
    if (const std::optional<std::string> groupBy = args.value("group-by")) {
        if (*groupBy == "none") {
            options.groupBy = monitor::GroupBy::None;
        } else if (*groupBy == "kind") {
            options.groupBy = monitor::GroupBy::Kind;
        } else if (*groupBy == "resource") {
            options.groupBy = monitor::GroupBy::Resource;
        } else {
            // One file serves every box: it knows no box's objects to group by.
            throw tools::UsageError("--group-by: '" + *groupBy +
                                    "' is not one of none, kind, resource");
        }
    }
    options.instance = args.value("instance").value_or("");
    // Falls back to the job name that ExportOptions already holds, so the default lives in one
    // place; the help text of "export" repeats it.
    options.job = args.value("job").value_or(options.job);
    // The selection is checked here, where a selector that selects nothing can be told; the
    // export selects the same rules in every box's series by their names and kinds.
    (void)selectedRules(args, true);
    // Passes on the names and kinds, not the rules found above: the output is meant for a whole
    // fleet, so thresholds stored on this appliance are not written into it. The kinds are again
    // turned into table names, as in selectedRules.
    options.rules = args.values("rule");
    for (const std::string& kind : args.values("kind")) {
        options.kinds.emplace_back(tools::parseKind(kind, "--kind").name);
    }
    std::fputs(monitor::prometheusAlertRules(options).c_str(), ctx.out);
    return tools::kExitOk;
}

}  // namespace

// Each entry holds the command's name, usage line, help text, accepted options, handler and
// examples; runFamily picks the entry and calls its handler. A handler can only ask for options
// declared in its entry, so a new option needs both its declaration and its help text here. The
// import command is built elsewhere and joins the table as a finished entry.
int runRules(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"list",
         "rules list [--enabled] [--json]",
         "Lists the rules of " + std::string(kRuleFile) +
             ", in the file's order.\n\n"
             "  --enabled  only the rules that are switched on\n"
             "  --json     print a JSON array of rules\n",
         {{"enabled", false}, {"json", false}},
         listCommand,
         {"rules list --enabled"}},
        {"get",
         "rules get NAME [--json]",
         "Shows the rule stored under the section name NAME (type_service_resource_level).\n\n"
         "  --json  print the rule as JSON\n",
         {{"json", false}},
         getCommand,
         {"rules get 0__1_0 --json"}},
        {"add",
         "rules add --type KIND --resource RES --threshold N [FIELD]...",
         "Adds a rule. --service is required for a volume, a LUN and a service. Unless\n"
         "given, --level is 0, --max-retry 3, --min-check 10 and the rule is enabled.\n"
         "Prints the rule as stored; its NAME is type_service_resource_level.\n\n" +
             fieldHelp(),
         fieldOptions(),
         addCommand,
         {"rules add --type system --resource memory --level 1 --threshold 90",
          "rules add --type service --service web --resource cpu --threshold 50"}},
        {"set",
         "rules set NAME FIELD...",
         "Changes the fields that the options give of the rule NAME. A change of type,\n"
         "service, resource or level files the rule under its new name.\n\n" +
             fieldHelp(),
         fieldOptions(),
         setCommand,
         {"rules set 0__4_1 --threshold 95 --max-retry 5"}},
        {"delete",
         "rules delete NAME [--json]",
         "Deletes the rule NAME.\n\n  --json  print {\"rule\": NAME, \"deleted\": true}\n",
         {{"json", false}},
         deleteCommand,
         {"rules delete 3_web_0_0"}},
        {"check",
         "rules check [FILE] [--json]",
         "Reads FILE (the rule file " + std::string(kRuleFile) +
             " unless given) as the rule\n"
             "store reads it, and reports each line that the store would read otherwise than\n"
             "it is written, or would ignore: a number that is not whole, an enable other than\n"
             "0 or 1, a missing or unknown key, a key or section given twice, a text that is\n"
             "cut, a name that disagrees with its header or its fields, a negative threshold.\n"
             "Exit status 1 when anything is found.\n\n"
             "  --json  print {\"file\", \"sections\", \"findings\": [{\"line\", \"section\", "
             "\"text\"}]}\n",
         {{"json", false}},
         checkCommand,
         {"rules check /tmp/edited.conf"}},
        {"export",
         "rules export --format ini|json|prometheus [OPTION]...",
         "Prints the rules (all of them, or those that --rule and --kind select) in one of\n"
         "three forms. A selector that selects no rule fails, naming it.\n\n"
         "  --format ini         the rules as the rule file holds them; 'rules import'\n"
         "                       stores such a file on another appliance\n"
         "  --format json        the rules as 'rules list --json' prints them; 'rules\n"
         "                       import' takes it too\n"
         "  --rule NAME          only this rule (repeatable)\n"
         "  --kind KIND          only rules of this kind (repeatable)\n"
         "  --format prometheus  a Prometheus alerting-rule file for the whole fleet: one\n"
         "                       alert per kind and resource, firing for every rule that an\n"
         "                       appliance marks reached, with the rule's threshold, unit,\n"
         "                       value and severity read from the appliance's own series\n"
         "                       (so it needs no export after a rule changes), and alerts\n"
         "                       about the monitor itself (not scraped, resource-monitoring\n"
         "                       service down, rounds stalled, outbox dropping).\n"
         "                       With it:\n"
         "  --evaluate reached|values\n"
         "                       reached (default): on zantoperfevent_rule_reached == 1;\n"
         "                       values: zantoperfevent_rule_value against the rule's\n"
         "                       threshold at each evaluation, with no run of checks\n"
         "  --group-by none|kind|resource\n"
         "                       one rule group (default), or one per kind, or one per\n"
         "                       kind and resource\n"
         "  --instance REGEX     only targets whose instance label matches REGEX\n"
         "  --job NAME           the scrape job of the monitors (default zantoperfevent)\n",
         {{"format", true},
          {"evaluate", true},
          {"rule", true},
          {"kind", true},
          {"group-by", true},
          {"instance", true},
          {"job", true}},
         exportCommand,
         {"rules export --format json >rules.json",
          "rules export --format prometheus --kind service >zantoperfevent-rules.yml"}},
        rulesImportCommand(),
    };
    return runFamily(ctx, "rules",
                     "Works on the performance-event rules of " + std::string(kRuleFile) + ".\n",
                     commands, args);
}

}  // namespace zpe::cli
