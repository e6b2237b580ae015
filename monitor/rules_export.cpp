#include "rules_export.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "exposition.h"
#include "kinds.h"
#include "objects.h"
#include "quantities.h"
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

// `value` as a regular expression that matches it alone (RE2, as PromQL reads it).
std::string regexQuoted(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (std::strchr("\\.+*?()|[]{}^$", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// `{kind="service",resource="cpu",rule=~"...",instance=~"..."}`: the equal matchers, then the
// rules and the instance when the options name them.
std::string selector(const Labels& equal, const ExportOptions& options, bool ofRules) {
    std::vector<std::string> matchers;
    for (const auto& label : equal) {
        matchers.push_back(formatLabels({label}).substr(1, std::string::npos));
        matchers.back().pop_back();
    }
    const auto regexMatcher = [&](const char* name, const std::string& regex) {
        std::string text = formatLabels({{name, regex}});
        text = text.substr(1, text.size() - 2);
        text.replace(text.find('='), 1, "=~");
        matchers.push_back(text);
    };
    if (ofRules && !options.rules.empty()) {
        std::string names;
        for (const std::string& rule : options.rules) {
            names += (names.empty() ? "" : "|") + regexQuoted(rule);
        }
        regexMatcher("rule", names);
    }
    if (!options.instance.empty()) {
        regexMatcher("instance", options.instance);
    }
    if (matchers.empty()) {
        return "";
    }
    std::string text = "{";
    for (const std::string& matcher : matchers) {
        text += (text.size() > 1 ? "," : "") + matcher;
    }
    return text + "}";
}

// The appliance's name joined in from zantoperfevent_appliance_info, so that every alert
// carries the `appliance` label of the monitor that exposed the series.
std::string withAppliance(const std::string& expr, const ExportOptions& options) {
    return "(" + expr +
           ") * on(instance, job) group_left(appliance) zantoperfevent_appliance_info" +
           selector({}, options, false);
}

// One series of `expr` for each value of the labels `by`, which become the alert's labels
// once the others are dropped: two boxes under one appliance name (or one scraped twice)
// would otherwise leave Prometheus two series of one alert, and fail the whole rule.
std::string oneOf(const char* by, const std::string& expr) {
    return std::string("topk by(") + by + ") (1, " + expr + ")";
}

// The labels of a rule's alert, on both paths.
constexpr const char* kIdentity = "appliance, rule, kind, object, resource, level, severity";

// How long a rule's alert outlives the last sample of its box's mark: longer than a box is
// cut off or frozen for in the faults that the fleet's harness runs (60 s), and short, since
// each evaluation reads this much of every rule's mark and info, and a box gone for good
// resolves its alerts this late (while its ZantoPerfEventMonitorDown stands).
constexpr const char* kHeld = "2m";

// `series` as it is, or, where a box's scrapes fail, its last sample within kHeld: one
// for each value of the labels `by`.
std::string held(const std::string& series, const char* by) {
    return "(" + series + " or on(" + by + ") topk by(" + by + ") (1, last_over_time(" + series +
           "[" + kHeld + "])))";
}

// The labels of zantoperfevent_rule_info that the alerts quote.
constexpr const char* kQuoted[] = {"threshold",    "unit",        "checks",     "interval",
                                   "display_name", "description", "runbook_url"};

// The rule labels that remove from an alert what only the fleet's path knows (the scrape's
// instance and job) and the quoted texts, which would make a changed threshold another
// alert: Prometheus drops a label that a rule sets to "". Its annotations still read them.
std::string droppedLabels(bool quoted) {
    std::string out;
    for (const char* name : {"instance", "job"}) {
        out += std::string("          ") + name + ": \"\"\n";
    }
    for (const char* name : kQuoted) {
        if (quoted) {
            out += std::string("          ") + name + ": \"\"\n";
        }
    }
    return out;
}

// The value in the rule's unit as the monitor formats it (three decimals at most, no
// trailing zeros), or "no value" for the -1 that stands for none.
constexpr const char* kValueText =
    "{{ if lt $value 0.0 }}no value{{ else }}{{ printf \"%.3f\" $value | reReplaceAll "
    "\"\\\\.?0+$\" \"\" }}{{ with $labels.unit }} {{ . }}{{ end }}{{ end }}";
constexpr const char* kUnitText = "{{ with $labels.unit }} {{ . }}{{ end }}";
// "service web", "system": the object as eventMessage names it.
constexpr const char* kObjectText = "{{ $labels.kind }}{{ with $labels.object }} {{ . }}{{ end }}";

struct Pair {
    const tools::KindInfo* kind;
    const tools::PairFacts* facts;
};

// The expression of the alert of one kind and resource, whose value is the rule's value in
// its own unit, or -1 while it has none.
std::string pairExpr(const Pair& pair, const ExportOptions& options) {
    Labels equal = {{"kind", pair.kind->name}};
    if (!pair.kind->anyResource) {
        equal.emplace_back("resource", pair.facts->resourceName);
    }
    const std::string rules = selector(equal, options, true);
    const tools::Quantity& quantity = pair.facts->quantity;
    // From the base unit back to the rule's own, as toBaseUnit's inverse.
    const std::string own = quantity.toBase != 0 ? " / " + formatSampleValue(quantity.toBase)
                                                 : " * " + formatSampleValue(quantity.fromBase);
    const std::string value = "zantoperfevent_rule_value" + rules + own;
    std::string condition;
    std::string info = "zantoperfevent_rule_info" + rules;
    std::string appliance = "zantoperfevent_appliance_info" + selector({}, options, false);
    if (options.evaluate == Evaluate::Values) {
        condition = "zantoperfevent_rule_value" + rules +
                    " >= on(instance, job, rule) zantoperfevent_rule_threshold" + rules;
    } else {
        // A scrape that fails makes the box's series stale at once: the mark is its last
        // sample within kHeld, so that a box cut off, frozen or slow is no false resolve,
        // while a mark scraped as 0 resolves at once. The last sample, not the highest: a
        // 1 from before a clearing would otherwise come back whenever the 0 after it goes
        // stale (a restart of the monitor, a round that cannot read the marks), and fire
        // the cleared alert again for an evaluation or two. The series that the alert
        // joins are held as long, the present one first (a changed threshold leaves two
        // within the window).
        condition = "last_over_time(zantoperfevent_rule_reached" + rules + "[" + kHeld + "]) == 1";
        info = held(info, "instance, job, rule");
        appliance = held(appliance, "instance, job");
    }
    const std::string withValue = "((" + value + ") or on(instance, job, rule) (-1 * (" +
                                  condition + "))) and on(instance, job, rule) (" + condition + ")";
    std::string quoted;
    for (const char* name : kQuoted) {
        quoted += (quoted.empty() ? "" : ", ") + std::string(name);
    }
    return oneOf(kIdentity, "((" + withValue + ") * on(instance, job, rule) group_left(severity, " +
                                quoted + ") " + info +
                                ") * on(instance, job) group_left(appliance) " + appliance);
}

struct Alert {
    std::string group;  // the rule group that holds it
    std::string text;   // its lines in the file
};

Alert pairAlert(const Pair& pair, const ExportOptions& options) {
    const std::string kind = pair.kind->name;
    std::string out = "      - alert: " + alertName(kind, pair.facts->resourceName) + "\n";
    out += "        expr: " + yamlQuoted(pairExpr(pair, options)) + "\n";
    out += "        labels:\n" + droppedLabels(true);
    // The texts of eventMessage and eventDetails (events.cpp), from the series' labels.
    const std::string summary =
        std::string("{{ $labels.appliance }}: ") + kObjectText +
        ": {{ $labels.resource }} (rule {{ $labels.rule }}) reached: " + kValueText +
        ", at or above {{ $labels.threshold }}" + kUnitText;
    const std::string details =
        std::string(kObjectText) +
        "{{ with $labels.display_name }} ({{ . }}){{ end }}{{ with $labels.description }}: "
        "{{ . }}{{ end }}. Reached at or above {{ $labels.threshold }}" +
        kUnitText + " on {{ $labels.checks }} consecutive checks, {{ $labels.interval }} s apart.";
    out += "        annotations:\n";
    out += "          summary: " + yamlQuoted(summary) + "\n";
    out += "          description: " + yamlQuoted(details) + "\n";
    out += "          runbook_url: " + yamlQuoted("{{ $labels.runbook_url }}") + "\n";
    std::string group = "zantoperfevent";
    if (options.groupBy != GroupBy::None) {
        group += "-" + kind;
    }
    if (options.groupBy == GroupBy::Resource && !pair.kind->anyResource) {
        group += "-" + std::string(pair.facts->resourceName);
    }
    return {group, out};
}

// The alerts about the watcher itself, with the names and labels of those that each
// monitor posts on its own path (WatcherAlerts, events.h): a monitor that Prometheus cannot
// scrape, a resource-monitoring service that does not answer, a round that has stalled, an
// outbox that drops events. The monitor's heartbeat is its own path's alone: Prometheus
// says that a box went silent (ZantoPerfEventMonitorDown), and a heartbeat of every box
// would be one more firing alert per box, expanded at every evaluation.
std::string watcherAlerts(const ExportOptions& options) {
    struct WatcherAlert {
        const char* name;
        std::string expr;
        const char* forText;
        const char* severity;
        bool dropInstance;  // the monitor posts it too, without instance and job
        std::string summary;
        std::string description;
    };
    const std::string any = selector({}, options, false);
    const std::string who = "{{ $labels.appliance }}";
    const WatcherAlert alerts[] = {
        {"ZantoPerfEventMonitorDown",
         "up" + selector({{"job", options.job}}, options, false) + " == 0", "", "critical", false,
         "{{ $labels.instance }}: the performance-event monitor is down",
         "Prometheus cannot scrape the monitor at {{ $labels.instance }} (job " + options.job +
             "): its rules are not evaluated."},
        {"ZantoPerfEventResourceMonitorDown",
         oneOf("appliance",
               withAppliance("zantoperfevent_resource_monitor_up" + any + " == 0", options)),
         "", "critical", true, who + ": the resource-monitoring service does not answer",
         "The monitor on " + who +
             " gets no answer from the resource-monitoring service: the rules on the system "
             "and on volumes have no value, and keep their marks."},
        // Against the time of the scrape that brought the round's time, not time(): after a
        // restart of Prometheus the last samples from before it are old, not late.
        {"ZantoPerfEventMonitorStalled",
         oneOf("appliance",
               withAppliance("timestamp(zantoperfevent_monitor_last_round_timestamp_seconds" + any +
                                 ") - zantoperfevent_monitor_last_round_timestamp_seconds" + any +
                                 " > 3 * zantoperfevent_monitor_interval_seconds" + any,
                             options)),
         "30s", "critical", true, who + ": the performance-event monitor's rounds have stalled",
         "The monitor on " + who +
             " has started no round for more than three of its intervals: the rules are "
             "checked late, or not at all."},
        {"ZantoPerfEventOutboxDropping",
         oneOf("appliance, receiver",
               withAppliance("increase(zantoperfevent_outbox_dropped_total" + any + "[10m]) > 0",
                             options)),
         "", "warning", true,
         who + ": the outbox of {{ $labels.receiver }} dropped events, oldest first, as it was "
               "full",
         "The outbox of {{ $labels.receiver }} on " + who +
             " was full and dropped its oldest events: the receiver has been unreachable for "
             "long."},
    };
    std::string out = "  - name: zantoperfevent-watcher\n    rules:\n";
    for (const WatcherAlert& alert : alerts) {
        out += std::string("      - alert: ") + alert.name + "\n";
        out += "        expr: " + yamlQuoted(alert.expr) + "\n";
        if (*alert.forText != '\0') {
            out += std::string("        for: ") + alert.forText + "\n";
        }
        out += "        labels:\n";
        if (alert.dropInstance) {
            out += droppedLabels(false);
            out += "          version: \"\"\n";
        }
        out += std::string("          severity: ") + yamlQuoted(alert.severity) + "\n";
        out += "        annotations:\n";
        out += "          summary: " + yamlQuoted(alert.summary) + "\n";
        out += "          description: " + yamlQuoted(alert.description) + "\n";
    }
    return out;
}

// The kind and resource of a rule's name, type_object_resource_level; throws UsageError
// for a name of another form.
std::pair<int, int> kindAndResourceOfName(const std::string& name) {
    const size_t first = name.find('_');
    const size_t last = name.rfind('_');
    const size_t before =
        last == std::string::npos || last == 0 ? std::string::npos : name.rfind('_', last - 1);
    int type = -1;
    int resource = -1;
    const auto number = [](const std::string& text, int& ret_value) {
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), ret_value);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    if (first == std::string::npos || before == std::string::npos || before < first ||
        !number(name.substr(0, first), type) ||
        !number(name.substr(before + 1, last - before - 1), resource)) {
        throw tools::UsageError("--rule: '" + name +
                                "' is not a rule's name (type_object_resource_level)");
    }
    return {type, resource};
}

bool selected(const Pair& pair, const ExportOptions& options) {
    const auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    if (!options.kinds.empty() && !has(options.kinds, pair.kind->name)) {
        return false;
    }
    if (options.rules.empty()) {
        return true;
    }
    return std::any_of(options.rules.begin(), options.rules.end(), [&](const std::string& rule) {
        const auto [type, resource] = kindAndResourceOfName(rule);
        const tools::KindInfo* kind = tools::kindOfType(type);
        return kind == pair.kind && tools::measures(*kind, resource) &&
               tools::findPairFacts(kind->kind, resource) == pair.facts;
    });
}

}  // namespace

std::string alertName(const std::string& kind, const std::string& resource) {
    std::string name = "ZantoPerfEvent";
    bool upper = true;
    std::string words = kind;
    words += '-';
    const auto known = std::find_if(tools::allKinds().begin(), tools::allKinds().end(),
                                    [&](const tools::KindInfo& info) { return kind == info.name; });
    if (known != tools::allKinds().end() && known->anyResource) {
        // Whatever the resource, the kind measures one thing: its one row names it.
        words += tools::findPairFacts(known->kind, 0)->resourceName;
    } else {
        words += resource;
    }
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

std::string prometheusAlertRules(const ExportOptions& options) {
    std::string out =
        "# Alerting rules for the performance-event rules of every appliance that Prometheus\n"
        "# scrapes, made by 'zantoperfevent rules export --format prometheus'. Each alert reads\n"
        "# the rules' thresholds, units and texts from the appliance's own series.\n";
    out += "groups:\n";
    // The groups in the order of their first alert, each with its alerts in the table's order.
    std::vector<std::pair<std::string, std::string>> groups;
    for (const tools::PairFacts& facts : tools::allPairs()) {
        const Pair pair{&tools::kindInfo(facts.kind), &facts};
        if (!selected(pair, options)) {
            continue;
        }
        Alert alert = pairAlert(pair, options);
        auto at = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& group) { return group.first == alert.group; });
        if (at == groups.end()) {
            groups.emplace_back(alert.group, "");
            at = groups.end() - 1;
        }
        at->second += alert.text;
    }
    for (const auto& [name, alerts] : groups) {
        out += "  - name: " + yamlQuoted(name) + "\n    rules:\n" + alerts;
    }
    return out + watcherAlerts(options);
}

}  // namespace zpe::monitor
