/*
 * Turns one configured rule record into the description that the watcher shares with its rounds.
 * Describing a rule copies the record's fields first, then derives names, unit, quantity and
 * labels from them, and last adds the texts that depend on the derived kind and names. The result
 * is handed out as a pointer to const, so a reload replaces a description instead of editing it.
 */
#include "rule_description.h"

#include <algorithm>
#include <cstring>

#include "events.h"
#include "exposition.h"
#include "history_database.h"
#include "objects.h"
#include "rules_export.h"
#include "service_names.h"
#include "units.h"

namespace zpe::monitor {

void deriveDescription(RuleDescription& rule) {
    rule.kind = tools::kindOfType(rule.type);
    rule.kindName = rule.kind != nullptr ? rule.kind->name : "unknown";
    rule.resourceName = tools::resourceName(rule.resource);
    // Cleared first, so that deriving again after a change of type or resource leaves no old unit
    // behind.
    rule.unit.clear();
    if (rule.kind != nullptr && tools::measures(*rule.kind, rule.resource)) {
        rule.unit = tools::unitSymbol(tools::unitOf(rule.kind->kind, rule.resource));
    }
    rule.quantity = tools::quantityOf(rule.type, rule.resource);
    // Needs the kind's and resource's names set above; the labels below likewise read the rule as
    // filled in so far.
    rule.alertName = alertName(rule.kindName, rule.resourceName);
    rule.historyFileName = tools::historyFileName(rule.name);
    rule.labels = formatLabels(ruleLabels(rule));
    rule.objectLabels = rule.quantity != nullptr ? formatLabels(objectLabels(rule)) : std::string();
    rule.infoLabels = formatLabels(ruleInfoLabels(rule));
}

std::shared_ptr<const RuleDescription> describeRule(const ZANTOPERFEVENT_CONF_SETTING& setting,
                                                    const std::string& appliance,
                                                    const EventTexts* texts) {
    auto rule = std::make_shared<RuleDescription>();
    // The record's texts in their fixed fields, which need not end in a NUL.
    rule->name.assign(setting.name, strnlen(setting.name, sizeof(setting.name)));
    rule->object.assign(setting.service, strnlen(setting.service, sizeof(setting.service)));
    rule->description.assign(setting.hash, strnlen(setting.hash, sizeof(setting.hash)));
    rule->type = setting.type;
    rule->resource = setting.resource;
    rule->level = setting.level;
    rule->threshold = setting.threshold;
    // A stored 0 or -2 becomes 1. The watcher's samePolicy clamps the same way; if the two
    // differed, such a rule would lose its policy state at every reload.
    rule->maxRetry = std::max(setting.max_retry, 1);  // as the policy counts it
    rule->minCheck = setting.min_check;
    // Must follow the copies above and precede the lines below, which read the kind and its names.
    deriveDescription(*rule);
    // The catalogue's texts change with a package, not with a round.
    if (rule->kind != nullptr && rule->kind->kind == tools::ObjectKind::Service) {
        rule->displayName = tools::serviceDisplayName(rule->object);
    }
    // Static, so the reference bound below stays valid and the defaults are built once.
    static const EventTexts kDefaults;
    const EventTexts& own = texts != nullptr ? *texts : kDefaults;
    rule->severity = own.severities.of(rule->level);
    if (!own.runbookTemplate.empty()) {
        // The rule's identity, as its events carry it.
        Event identity;
        identity.appliance = appliance;
        identity.rule = rule->name;
        identity.kind = rule->kindName;
        identity.object = rule->object;
        identity.resource = rule->resourceName;
        identity.level = rule->level;
        rule->runbookUrl = runbookUrl(own.runbookTemplate, identity);
    }
    rule->infoLabels = formatLabels(ruleInfoLabels(*rule));  // with the texts just set
    return rule;
}

}  // namespace zpe::monitor
