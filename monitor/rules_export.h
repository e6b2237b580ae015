#ifndef ZPE_MONITOR_RULES_EXPORT_H
#define ZPE_MONITOR_RULES_EXPORT_H

// zantoperfevent rules export --format prometheus: a Prometheus alerting-rule file for the
// whole fleet. Its alerts read every rule's identity, threshold, unit, value and severity
// from the series that each box exposes (exposition.h), not from the exporting box's rule
// file, so that one file serves boxes whose rules differ, and a rule changed on a box is
// right at the next scrape. Their labels are those of the box's own alerts (delivery.h), so
// that Alertmanager merges the two paths into one alert.

#include <string>
#include <vector>

namespace zpe::monitor {

enum class Evaluate {
    Reached,  // the appliance's own decision: zantoperfevent_rule_reached == 1
    Values,   // the rule's value against its threshold, evaluated by Prometheus
};
enum class GroupBy {
    None,      // one group for the rules' alerts
    Kind,      // one per kind of object
    Resource,  // one per kind and resource: one alert per group
};

struct ExportOptions {
    Evaluate evaluate = Evaluate::Reached;
    std::vector<std::string> rules;  // only these rules' names; all when empty
    std::vector<std::string> kinds;  // only rules of these kinds ("service"); all when empty
    GroupBy groupBy = GroupBy::None;
    std::string instance;                // a regular expression on `instance`, or empty
    std::string job = "zantoperfevent";  // the scrape job whose `up` says a monitor is down
};

// "ZantoPerfEventServiceCpu": the alert's name for a kind and a resource ("service",
// "cpu"), the same from the fleet's Prometheus and from the monitor. A kind that measures
// the same whatever the resource (a volume) has one name.
std::string alertName(const std::string& kind, const std::string& resource);

// The alerting-rule file (YAML): one alert per kind and resource that the options select,
// and the alerts about the watcher in a group of their own. Throws UsageError for a --rule
// that is no rule's name.
std::string prometheusAlertRules(const ExportOptions& options = {});

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_RULES_EXPORT_H
