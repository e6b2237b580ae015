#include "rules_export.h"

#include <cstdio>

#include "exposition.h"
#include "objects.h"
#include "quantities.h"
#include "rule_records.h"
#include "units.h"

namespace zpe::cli {

namespace {

// A YAML double-quoted scalar: every byte that could end or bend it is escaped.
std::string yamlQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Text for an alert's labels and annotations, which Prometheus expands as templates: a name
// with a brace in it is given as a quoted constant of the template language, so that it
// prints as it is.
std::string templateText(const std::string& text) {
    if (text.find_first_of("{}") == std::string::npos) {
        return text;
    }
    std::string quoted = "{{ \"";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            quoted += escaped;
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\" }}";
}

// "ZantoPerfEventServiceCpu": an alert name per kind and resource; the labels tell the
// rules apart.
std::string alertName(const std::string& kind, const std::string& resource) {
    std::string name = "ZantoPerfEvent";
    bool upper = true;
    std::string words = kind;
    words += '-';
    words += resource;
    for (const char c : words) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            upper = true;
            continue;
        }
        name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return name;
}

void appendRule(std::string& out, const ZANTOPERFEVENT_CONF_SETTING& setting,
                const Quantity& quantity) {
    RuleFigures rule;
    rule.name = setting.name;
    rule.kind = kindOfType(setting.type)->name;
    rule.object = setting.service;
    rule.resource = setting.resource;
    rule.level = setting.level;
    Labels selector;
    if (quantity.objectLabel != nullptr) {
        selector.emplace_back(quantity.objectLabel, objectLabelValue(quantity, rule.object));
    }
    const std::string expr = std::string(quantity.family) + formatLabels(selector) +
                             " >= " + formatSampleValue(toBaseUnit(quantity, setting.threshold));
    // The monitor reaches a rule after max_retry consecutive checks at or above the
    // threshold, min_check seconds apart; a max_retry below 1 counts as 1.
    const long long forSeconds =
        static_cast<long long>(setting.max_retry < 1 ? 1 : setting.max_retry) *
        (setting.min_check < 0 ? 0 : setting.min_check);
    const std::string threshold =
        std::to_string(setting.threshold) + " " +
        unitSymbol(unitOf(kindOfType(setting.type)->kind, setting.resource));

    out += "      - alert: " + alertName(rule.kind, resourceName(rule.resource)) + "\n";
    out += "        expr: " + yamlQuoted(expr) + "\n";
    if (forSeconds > 0) {
        out += "        for: " + std::to_string(forSeconds) + "s\n";
    }
    out += "        labels:\n";
    for (const auto& [name, value] : ruleLabels(rule)) {
        out += "          " + name + ": " + yamlQuoted(templateText(value)) + "\n";
    }
    const std::string object = rule.object.empty() ? "" : " " + templateText(rule.object);
    out += "        annotations:\n";
    out += "          summary: " +
           yamlQuoted(rule.kind + object + ": " + resourceName(rule.resource) + " at or above " +
                      threshold) +
           "\n";
    out += "          description: " +
           yamlQuoted("Rule " + templateText(rule.name) + " (level " + std::to_string(rule.level) +
                      "): " + quantity.family + " is {{ $value | " + quantity.humanize +
                      " }}, at or above its threshold of " + threshold + " for " +
                      std::to_string(forSeconds) + " s.") +
           "\n";
}

}  // namespace

std::string prometheusAlertRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules) {
    std::string out = std::string("# Alerting rules for the enabled performance-event rules of ") +
                      kRuleFile +
                      ",\n# made by 'zantoperfevent rules export --format prometheus'.\n";
    out += "groups:\n  - name: zantoperfevent\n    rules:";
    bool any = false;
    for (const ZANTOPERFEVENT_CONF_SETTING& setting : rules) {
        const Quantity* quantity = quantityOf(setting.type, setting.resource);
        if (setting.enable == 0) {
            continue;
        }
        if (quantity == nullptr) {
            std::fprintf(stderr, "zantoperfevent rules export: skipping %s: it measures nothing\n",
                         setting.name);
            continue;
        }
        out += any ? "" : "\n";
        any = true;
        appendRule(out, setting, *quantity);
    }
    return out + (any ? "" : " []\n");
}

}  // namespace zpe::cli
