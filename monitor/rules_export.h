#ifndef ZPE_CLI_RULES_EXPORT_H
#define ZPE_CLI_RULES_EXPORT_H

// zantoperfevent rules export --format prometheus: the enabled rules as a Prometheus
// alerting-rule file, so that a fleet's Prometheus fires what each monitor would.

#include <zantoperfevent/conf.h>

#include <string>
#include <vector>

namespace zpe::cli {

// The alerting-rule file (YAML) for the enabled ones among `rules`.
std::string prometheusAlertRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules);

}  // namespace zpe::cli

#endif  // ZPE_CLI_RULES_EXPORT_H
