#include "rule_records.h"

#include <zantoutil/owned.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "errors.h"
#include "measure.h"
#include "objects.h"
#include "rule_file_check.h"
#include "store_failure.h"
#include "text.h"

namespace zpe::tools {

namespace {

using ConfList = zpe::Owned<ZantoPerfEventConfSettingNode, ZANTOPerfEventConfListFree>;
using ConfRecord = zpe::Owned<ZANTOPERFEVENT_CONF_SETTING, ZANTOPerfEventConfFree>;

std::string kindText(int type) {
    const KindInfo* kind = kindOfType(type);
    return kind != nullptr ? kind->name : "unknown";
}

bool sameFields(const ZANTOPERFEVENT_CONF_SETTING& a, const ZANTOPERFEVENT_CONF_SETTING& b) {
    return a.type == b.type && std::strcmp(a.service, b.service) == 0 && a.resource == b.resource &&
           a.level == b.level && a.threshold == b.threshold && a.max_retry == b.max_retry &&
           a.min_check == b.min_check && a.enable == b.enable && std::strcmp(a.hash, b.hash) == 0;
}

// The store reads a rule's name from its "name=" key, and files and finds it under its
// section's header; the store itself writes the two alike. A hand edit that makes them
// differ would let two rules share one name: the monitor would mark the other's key and the
// exposition repeat its series. So such a rule is named by its header, said once per
// process; 'rules check' reports the section. The rule file is read again only when a
// name disagrees with its fields or repeats, which a file the store wrote never shows.
template <typename Rules>
void nameRulesByTheirHeaders(Rules& rules) {
    std::unordered_set<std::string> names;
    bool suspect = false;
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        suspect = suspect || !names.insert(rule.name).second || rule.name != ruleSectionName(rule);
    }
    if (!suspect) {
        return;
    }
    std::optional<RuleFileCheck> check;
    try {
        check = checkRuleFile(kRuleFile);
    } catch (const Failure&) {
        return;  // changed or gone since the listing: it stands as the store read it
    }
    if (!check) {
        return;
    }
    static std::mutex mutex;
    static std::set<std::string> told;
    for (ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
        for (const ZANTOPERFEVENT_CONF_SETTING& section : check->rules) {
            if (std::strcmp(section.name, rule.name) == 0 || !sameFields(section, rule)) {
                continue;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            if (told.insert(section.name).second) {
                std::fprintf(stderr,
                             "zantoperfevent: warning: %s: the section [%s] says name=%s; it is "
                             "taken by its header ('rules check' lists such sections)\n",
                             kRuleFile, escapeNonUtf8(section.name).c_str(),
                             escapeNonUtf8(rule.name).c_str());
            }
            std::snprintf(rule.name, sizeof(rule.name), "%s", section.name);
            break;
        }
    }
}

}  // namespace

namespace {

// The rules of the store in `Rules` (a vector or a deque), in the order of the file. Each
// node of the store's list goes as soon as its record is copied, so that the list and the
// copy are never both held whole.
template <typename Rules>
Rules listRulesInto() {
    clearStoreError();
    ConfList list(ZANTOPerfEventConfListGet(nullptr));
    // Null is both "no rules" and a failure; only a failure records an error code. A
    // failure part-way gives the rules read before it, which is no whole list either.
    const std::string reason = storeFailureReason(takeStoreError());
    if (!reason.empty()) {
        throw Failure("cannot read the rules: " + reason);
    }
    Rules rules;
    while (list != nullptr) {
        ZantoPerfEventConfSettingNode* next = list->next;
        list->next = nullptr;
        if (list->setting != nullptr) {
            rules.push_back(*list->setting);
        }
        list.reset(next);
    }
    nameRulesByTheirHeaders(rules);
    return rules;
}

}  // namespace

std::vector<ZANTOPERFEVENT_CONF_SETTING> listRules() {
    return listRulesInto<std::vector<ZANTOPERFEVENT_CONF_SETTING>>();
}

std::deque<ZANTOPERFEVENT_CONF_SETTING> listRuleQueue() {
    return listRulesInto<std::deque<ZANTOPERFEVENT_CONF_SETTING>>();
}

std::optional<ZANTOPERFEVENT_CONF_SETTING> getRule(const std::string& name) {
    // The existence test logs nothing for a missing rule; the lookup would. It answers 0
    // when the rules cannot be read too, and only then records an error code.
    clearStoreError();
    if (ZANTOPerfEventIsConfExisted(name.c_str()) != 1) {
        const std::string reason = storeFailureReason(takeStoreError());
        if (!reason.empty()) {
            throw Failure("cannot read the rules: " + reason);
        }
        return std::nullopt;
    }
    const ConfRecord rule(ZANTOPerfEventConfGet(name.c_str()));
    if (!rule) {
        return std::nullopt;
    }
    return *rule;
}

std::string ruleSectionName(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    char name[4096] = {};
    std::snprintf(name, sizeof(name), "%d_%s_%d_%d", rule.type, rule.service, rule.resource,
                  rule.level);
    return name;
}

Json::Value ruleIdentityToJson(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    Json::Value json(Json::objectValue);
    json["rule"] = rule.name;
    const Json::Value object = objectToJson(rule.type, rule.service, rule.resource);
    for (const std::string& member : object.getMemberNames()) {
        json[member] = object[member];
    }
    json["level"] = rule.level;
    return json;
}

Json::Value ruleToJson(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    Json::Value json = ruleIdentityToJson(rule);
    json["threshold"] = rule.threshold;
    json["max_retry"] = rule.max_retry;
    json["min_check"] = rule.min_check;
    json["enable"] = rule.enable != 0;
    json["hash"] = rule.hash;
    return json;
}

std::vector<std::string> ruleTableHeaders() {
    return {"RULE", "TYPE",      "SERVICE",   "RESOURCE", "LEVEL", "THRESHOLD",
            "UNIT", "MAX_RETRY", "MIN_CHECK", "ENABLE",   "HASH"};
}

std::string policyFieldFault(PolicyField field, int value) {
    switch (field) {
        case PolicyField::Threshold:
            return value < 0 ? "not negative (every value would reach the rule), not " +
                                   std::to_string(value)
                             : "";
        case PolicyField::MaxRetry:
            return value < 1 ? "at least 1, not " + std::to_string(value) : "";
        case PolicyField::MinCheck:
            return value < 0 ? "not negative, not " + std::to_string(value) : "";
    }
    return "";
}

std::string textFieldFault(const std::string& text, size_t fieldSize, const char* forbidden) {
    if (text.size() >= fieldSize) {
        return "at most " + std::to_string(fieldSize - 1) + " characters, not " +
               std::to_string(text.size());
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "control characters are not allowed";
        }
        if (std::strchr(forbidden, c) != nullptr) {
            return "the character '" + std::string(1, c) + "' is not allowed";
        }
    }
    return "";
}

std::string ruleUnitText(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    const KindInfo* kind = kindOfType(rule.type);
    if (kind == nullptr || !measures(*kind, rule.resource)) {
        return "-";
    }
    return unitSymbol(unitOf(kind->kind, rule.resource));
}

std::vector<std::string> ruleTableRow(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    return {rule.name,
            std::to_string(rule.type) + " " + kindText(rule.type),
            rule.service,
            resourceName(rule.resource),
            std::to_string(rule.level),
            std::to_string(rule.threshold),
            ruleUnitText(rule),
            std::to_string(rule.max_retry),
            std::to_string(rule.min_check),
            rule.enable != 0 ? "yes" : "no",
            rule.hash};
}

}  // namespace zpe::tools
