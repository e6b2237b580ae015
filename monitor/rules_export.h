#ifndef ZPE_MONITOR_RULES_EXPORT_H
#define ZPE_MONITOR_RULES_EXPORT_H

// zantoperfevent rules export --format prometheus: the enabled rules as a Prometheus
// alerting-rule file, so that a fleet's Prometheus fires what each monitor would.

#include <zantoperfevent/conf.h>

#include <string>
#include <vector>

namespace zpe::monitor {

enum class Evaluate {
    Reached,  // the appliance's own decision: zantoperfevent_rule_reached == 1
    Values,   // the rule's quantity against its threshold, evaluated by Prometheus
};
enum class GroupBy { None, Kind, Object };

struct ExportOptions {
    Evaluate evaluate = Evaluate::Reached;
    std::vector<std::string> rules;  // only these rules; all when empty
    std::vector<std::string> kinds;  // only rules of these kinds ("service"); all when empty
    GroupBy groupBy = GroupBy::None;
    std::string instance;                // a regular expression on `instance`, or empty
    std::string job = "zantoperfevent";  // the scrape job whose `up` says a monitor is down
};

// "ZantoPerfEventServiceCpu": the alert's name for a kind and a resource ("service",
// "cpu"), the same from the fleet's Prometheus and from the monitor.
std::string alertName(const std::string& kind, const std::string& resource);

// "info" for level 0 and below, "warning" for 1, "critical" for 2 and above: the
// `severity` label of the fleet's alerts and of the monitor's own.
std::string severityOfLevel(int level);

// The alerting-rule file (YAML) for the enabled ones among `rules`, with the alerts about
// the watcher in a group of their own.
std::string prometheusAlertRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules,
                                 const ExportOptions& options = {});

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_RULES_EXPORT_H
