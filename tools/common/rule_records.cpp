/*
 * Reads rules from the library's store, checks the fields of a rule and renders rules as JSON or
 * table rows. Both readers clear the store's error code, make the call and then take the code,
 * since the library's result alone does not tell "nothing there" from a failure, which they throw
 * as Failure. They hand out copies and free the library's records themselves. The field checks
 * return an empty string for an acceptable value and otherwise a text for the message.
 */
#include "rule_records.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "errors.h"
#include "measure.h"
#include "objects.h"
#include "store_failure.h"

namespace zpe::cli {

namespace {

// Frees the whole list on every way out, the throw in listRules() included; unique_ptr does not
// call it for a null list.
struct ConfListFree {
    void operator()(ZantoPerfEventConfSettingNode* list) const noexcept {
        ZANTOPerfEventConfListFree(list);
    }
};
using ConfList = std::unique_ptr<ZantoPerfEventConfSettingNode, ConfListFree>;

struct ConfFree {
    void operator()(ZANTOPERFEVENT_CONF_SETTING* rule) const noexcept {
        ZANTOPerfEventConfFree(rule);
    }
};
using ConfRecord = std::unique_ptr<ZANTOPERFEVENT_CONF_SETTING, ConfFree>;

// A stored rule may hold a type or resource that is not known here; it still gets its table row,
// with "-" for the unit.
std::string unitText(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    const KindInfo* kind = kindOfType(rule.type);
    if (kind == nullptr || !measures(*kind, rule.resource)) {
        return "-";
    }
    return unitSymbol(unitOf(kind->kind, rule.resource));
}

std::string kindText(int type) {
    const KindInfo* kind = kindOfType(type);
    return kind != nullptr ? kind->name : "unknown";
}

}  // namespace

std::vector<ZANTOPERFEVENT_CONF_SETTING> listRules() {
    // A code left by an earlier call would otherwise be taken for a failure of this one.
    clearStoreError();
    const ConfList list(ZANTOPerfEventConfListGet(nullptr));
    // Null is both "no rules" and a failure; only a failure records an error code. A
    // failure part-way gives the rules read before it, which is no whole list either.
    const std::string reason = storeFailureReason(takeStoreError());
    if (!reason.empty()) {
        throw Failure("cannot read the rules: " + reason);
    }
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules;
    for (const ZantoPerfEventConfSettingNode* node = list.get(); node != nullptr;
         node = node->next) {
        if (node->setting != nullptr) {
            // Copied by value, because the list frees its records when this function returns.
            rules.push_back(*node->setting);
        }
    }
    return rules;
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
    // A null here, as when the rule was deleted after the test, counts as a missing rule and not
    // as a failure.
    if (!rule) {
        return std::nullopt;
    }
    return *rule;
}

// Type 1, service "web", resource 0 and level 2 give "1_web_0_2". Changing any of the four gives
// the rule another section name.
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
    // The object's members are placed beside "rule", not nested. "level" is set afterwards, so it
    // would replace a member of the same name.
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

// The order must match ruleTableRow(). Table::addRow() pads or drops cells to fit the headers, so
// a mismatch shows up only as values under the wrong heading.
std::vector<std::string> ruleTableHeaders() {
    return {"RULE", "TYPE",      "SERVICE",   "RESOURCE", "LEVEL", "THRESHOLD",
            "UNIT", "MAX_RETRY", "MIN_CHECK", "ENABLE",   "HASH"};
}

// A threshold of 0 passes, while a max_retry of 0 gives "at least 1, not 0".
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
    // The field also holds the terminating zero, so a size of 64 takes at most 63 bytes.
    if (text.size() >= fieldSize) {
        return "at most " + std::to_string(fieldSize - 1) + " characters, not " +
               std::to_string(text.size());
    }
    for (const char c : text) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed and
        // count as control characters. This test must precede strchr(), which also finds the
        // terminating zero and would report a zero byte as forbidden.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "control characters are not allowed";
        }
        if (std::strchr(forbidden, c) != nullptr) {
            return "the character '" + std::string(1, c) + "' is not allowed";
        }
    }
    return "";
}

std::vector<std::string> ruleTableRow(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    return {rule.name,
            std::to_string(rule.type) + " " + kindText(rule.type),
            rule.service,
            resourceName(rule.resource),
            std::to_string(rule.level),
            std::to_string(rule.threshold),
            unitText(rule),
            std::to_string(rule.max_retry),
            std::to_string(rule.min_check),
            rule.enable != 0 ? "yes" : "no",
            rule.hash};
}

}  // namespace zpe::cli
