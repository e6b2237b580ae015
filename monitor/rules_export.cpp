/*
 * Writes a Prometheus alerting-rules file, as YAML text put together by hand, from the configured
 * performance-event rules. prometheusAlertRules drops the rules that are disabled, filtered out or
 * measure nothing, has ruleAlert render each of the others, gathers the results into groups, and
 * ends with the fixed alerts about the monitor itself. An alert's expression either compares the
 * measured series with the threshold or checks the mark that the monitor exposes, as the options
 * choose. Names that Prometheus expands as templates go through templateText first and yamlQuoted
 * last, since the YAML layer is the outer one.
 */
#include "rules_export.h"

#include <algorithm>
#include <cstdio>

#include "exposition.h"
#include "objects.h"
#include "quantities.h"
#include "rule_records.h"
#include "text.h"
#include "units.h"

namespace zpe::monitor {

namespace {

// A YAML double-quoted scalar: every byte that could end or bend it is escaped.
std::string yamlQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned copy keeps bytes from 0x80 up out of the control range where char is
        // signed, so UTF-8 text passes through unchanged.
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
    // A name such as a{b becomes {{ "a{b" }}, which expands to a{b again. A quote or backslash
    // left bare would end or alter the constant, hence the escapes; yamlQuoted later escapes the
    // result once more for the file.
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

// `{name="v",instance=~"re"}`: the selector, with the instance matcher when one was given.
std::string selector(const Labels& equal, const ExportOptions& options) {
    std::string text = formatLabels(equal);
    if (options.instance.empty()) {
        return text;
    }
    std::string regex = formatLabels({{"instance", options.instance}});
    // Only the first = is changed, the one right after the label's name, so an = inside the
    // pattern stays as it is.
    regex.replace(regex.find('='), 1, "=~");
    // Joins two brace groups by dropping the closing brace of the first and the opening brace of
    // the second: {rule="a"} and {instance=~"b"} give {rule="a",instance=~"b"}.
    return text.empty() ? regex : text.substr(0, text.size() - 1) + "," + regex.substr(1);
}

// The appliance's name joined in from zantoperfevent_appliance_info, so that every alert
// carries the `appliance` label of the monitor that exposed the series.
std::string withAppliance(const std::string& expr, const ExportOptions& options) {
    // The parentheses are needed because * binds tighter than a comparison in PromQL: without them
    // the join would apply to the threshold alone. An info series is 1 by convention, so the
    // product keeps the value that the annotations print. A series with no info series of the same
    // instance and job drops out of the result, and then no alert fires.
    return "(" + expr +
           ") * on(instance, job) group_left(appliance) zantoperfevent_appliance_info" +
           selector({}, options);
}

// "appl7 (10.0.0.7:9464)": who an alert is about, as its annotations name it.
constexpr const char* kWho = "{{ $labels.appliance }} ({{ $labels.instance }})";

struct Alert {
    std::string group;  // the rule group that holds it
    std::string text;   // its lines in the file
};

// Renders one rule as an alert and names the group it belongs to. The type must be one that
// kindOfType knows, as its result is used without a null check; the caller looks up the quantity
// first and skips a rule that has none.
Alert ruleAlert(const ZANTOPERFEVENT_CONF_SETTING& setting, const tools::Quantity& quantity,
                const ExportOptions& options) {
    // Only the fields that identify the rule are filled in, to serve ruleLabels and the texts
    // below; the measurement and state fields keep their defaults.
    RuleFigures rule;
    rule.name = setting.name;
    rule.kind = tools::kindOfType(setting.type)->name;
    rule.object = setting.service;
    rule.resource = setting.resource;
    rule.level = setting.level;
    // For people, in the rule's own unit; the expression below compares in the series' base unit
    // instead, so the two numbers can differ.
    const std::string threshold =
        std::to_string(setting.threshold) + " " +
        tools::unitSymbol(tools::unitOf(tools::kindOfType(setting.type)->kind, setting.resource));
    std::string expr;
    // How long the comparison must hold before the alert fires. With max_retry 3 and min_check 60
    // it is (3 - 1) x 60 = 120; with max_retry 1 it stays 0. The wide type holds a product of two
    // ints that could overflow an int.
    long long forSeconds = 0;
    std::string state;
    if (options.evaluate == Evaluate::Values) {
        Labels object;
        if (quantity.objectLabel != nullptr) {
            object.emplace_back(quantity.objectLabel,
                                tools::objectLabelValue(quantity, rule.object));
        }
        expr = std::string(quantity.family) + selector(object, options) +
               " >= " + formatSampleValue(tools::toBaseUnit(quantity, setting.threshold));
        // The monitor reaches a rule at its max_retry-th consecutive check at or above the
        // threshold, min_check seconds apart: (max_retry - 1) x min_check after the first.
        // A max_retry below 1 counts as 1.
        forSeconds = static_cast<long long>(setting.max_retry < 1 ? 0 : setting.max_retry - 1) *
                     (setting.min_check < 0 ? 0 : setting.min_check);
        state = std::string(quantity.family) + " is {{ $value | " + quantity.humanize +
                " }}, at or above its threshold of " + threshold + " for " +
                std::to_string(forSeconds) + " s.";
    } else {
        // The monitor has already counted the consecutive checks before it sets this mark, so
        // forSeconds stays 0 and no second wait is added.
        expr = "zantoperfevent_rule_reached" + selector({{"rule", rule.name}}, options) + " == 1";
        state = std::string("the appliance marks it reached: ") + quantity.family +
                " at or above its threshold of " + threshold + " on " +
                std::to_string(setting.max_retry < 1 ? 1 : setting.max_retry) +
                " consecutive checks.";
    }

    // The alert's name goes in without quotes because alertName yields only ASCII letters and
    // digits. Rules of the same kind and resource share a name, and their labels tell them apart.
    std::string out =
        "      - alert: " + alertName(rule.kind, tools::resourceName(rule.resource)) + "\n";
    out += "        expr: " + yamlQuoted(withAppliance(expr, options)) + "\n";
    // With no `for` line Prometheus fires at the first evaluation that finds the condition true.
    if (forSeconds > 0) {
        out += "        for: " + std::to_string(forSeconds) + "s\n";
    }
    out += "        labels:\n";
    for (const auto& [name, value] : ruleLabels(rule)) {
        out += "          " + name + ": " + yamlQuoted(templateText(value)) + "\n";
    }
    out += "          severity: " + yamlQuoted(severityOfLevel(rule.level)) + "\n";
    // The space belongs to the object, so that a kind without one reads "system: ..." with no gap
    // before the colon.
    const std::string object = rule.object.empty() ? "" : " " + templateText(rule.object);
    out += "        annotations:\n";
    out += "          summary: " +
           yamlQuoted(std::string(kWho) + ": " + rule.kind + object + ": " +
                      tools::resourceName(rule.resource) + " at or above " + threshold) +
           "\n";
    out += "          description: " +
           yamlQuoted("Rule " + templateText(rule.name) + " (level " + std::to_string(rule.level) +
                      ") on " + kWho + ": " + state) +
           "\n";

    // For a volume named data the group is zantoperfevent, zantoperfevent-volume or
    // zantoperfevent-volume-data, by the grouping asked for. A rule without an object stays in its
    // kind's group. The name is raw here; the caller quotes it.
    std::string group = "zantoperfevent";
    if (options.groupBy != GroupBy::None) {
        group += "-" + rule.kind;
    }
    if (options.groupBy == GroupBy::Object && !rule.object.empty()) {
        group += "-" + rule.object;
    }
    return {group, out};
}

// The alerts about the watcher itself: a monitor that Prometheus cannot scrape, a
// resource-monitoring service that does not answer, a round that has stalled.
std::string watcherAlerts(const ExportOptions& options) {
    struct WatcherAlert {
        const char* name;
        std::string expr;
        const char* forText;
        const char* severity;
        std::string summary;
        std::string description;
    };
    // The first alert is not joined with the appliance's name: when a scrape fails, the info
    // series goes stale with the monitor's other series, and the join would leave nothing to fire
    // on. It names the instance alone for the same reason. The stalled alert scales with the
    // monitor's own interval: at 60 s it fires once the last round started more than 180 s ago.
    const WatcherAlert alerts[] = {
        {"ZantoPerfEventMonitorDown", "up" + selector({{"job", options.job}}, options) + " == 0",
         "", "critical", "{{ $labels.instance }}: the performance-event monitor is down",
         "Prometheus cannot scrape the monitor at {{ $labels.instance }} (job " + options.job +
             "): its rules are not evaluated."},
        {"ZantoPerfEventResourceMonitorDown",
         withAppliance("zantoperfevent_resource_monitor_up" + selector({}, options) + " == 0",
                       options),
         "", "critical", std::string(kWho) + ": the resource-monitoring service is down",
         std::string("The monitor on ") + kWho +
             " gets no answer from the resource-monitoring service: the rules on the "
             "system and on volumes have no value, and keep their marks."},
        {"ZantoPerfEventMonitorStalled",
         withAppliance("time() - zantoperfevent_monitor_last_round_timestamp_seconds" +
                           selector({}, options) +
                           " > 3 * zantoperfevent_monitor_interval_seconds" + selector({}, options),
                       options),
         "", "critical", std::string(kWho) + ": the performance-event monitor has stalled",
         std::string("The monitor on ") + kWho +
             " last started a round {{ $value | humanizeDuration }} ago, more than three of "
             "its intervals."},
    };
    std::string out = "  - name: zantoperfevent-watcher\n    rules:\n";
    for (const WatcherAlert& alert : alerts) {
        out += std::string("      - alert: ") + alert.name + "\n";
        out += "        expr: " + yamlQuoted(alert.expr) + "\n";
        out += "        labels:\n";
        out += std::string("          severity: ") + yamlQuoted(alert.severity) + "\n";
        out += "        annotations:\n";
        out += "          summary: " + yamlQuoted(alert.summary) + "\n";
        out += "          description: " + yamlQuoted(alert.description) + "\n";
    }
    return out;
}

// Both filters must let the rule through, and an empty list lets everything through. A rule of an
// unknown type passes only when no kinds are asked for, as it has no kind name to match.
bool selected(const ZANTOPERFEVENT_CONF_SETTING& setting, const ExportOptions& options) {
    const auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    if (!options.rules.empty() && !has(options.rules, setting.name)) {
        return false;
    }
    const tools::KindInfo* kind = tools::kindOfType(setting.type);
    return options.kinds.empty() || (kind != nullptr && has(options.kinds, kind->name));
}

}  // namespace

// Builds a CamelCase name: "volume" and "free-space" give ZantoPerfEventVolumeFreeSpace. Each
// other character is dropped and makes the next letter a capital; capitals already there are kept.
// The explicit ASCII ranges keep the result independent of the locale.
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

// Levels above 2 count as critical too, and zero or negative ones as info.
std::string severityOfLevel(int level) {
    if (level >= 2) {
        return "critical";
    }
    return level == 1 ? "warning" : "info";
}

std::string prometheusAlertRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules,
                                 const ExportOptions& options) {
    std::string out = std::string("# Alerting rules for the enabled performance-event rules of ") +
                      kRuleFile +
                      ",\n# made by 'zantoperfevent rules export --format prometheus'.\n";
    out += "groups:\n";
    // The groups in the order of their first rule, each with its alerts in the rules' order.
    std::vector<std::pair<std::string, std::string>> groups;
    for (const ZANTOPERFEVENT_CONF_SETTING& setting : rules) {
        // The check of the names comes last, so it runs only for rules that are enabled and
        // selected.
        if (setting.enable == 0 || !selected(setting, options) ||
            !tools::ruleNamesAreText(setting.name, setting.service, "the alerting rules")) {
            continue;
        }
        const tools::Quantity* quantity = tools::quantityOf(setting.type, setting.resource);
        if (quantity == nullptr) {
            std::fprintf(stderr, "zantoperfevent rules export: skipping %s: it measures nothing\n",
                         setting.name);
            continue;
        }
        Alert alert = ruleAlert(setting, *quantity, options);
        // A linear search over a vector, rather than a sorted map, keeps the groups in the order
        // in which their first rule appears.
        auto at = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& group) { return group.first == alert.group; });
        if (at == groups.end()) {
            groups.emplace_back(alert.group, "");
            // Adding an element may move the vector's storage and leave the old iterator invalid,
            // so it is taken anew.
            at = groups.end() - 1;
        }
        at->second += alert.text;
    }
    for (const auto& [name, alerts] : groups) {
        // The group's name can contain an object's name, hence the quotes; the alerts' text
        // already has its indentation and line ends.
        out += "  - name: " + yamlQuoted(name) + "\n    rules:\n" + alerts;
    }
    // The watcher's group is added even when no rule was exported, so `groups:` never stands
    // without an entry.
    return out + watcherAlerts(options);
}

}  // namespace zpe::monitor
