#ifndef ZPE_TOOLS_RULE_RECORDS_H
#define ZPE_TOOLS_RULE_RECORDS_H

// The rule store as the tool uses it: records copied out of the store's lists, which are
// released at once, and the text and JSON forms of a record.

#include <json/json.h>
#include <zantoperfevent/conf.h>
#include <zantoutil/fixed_paths.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zpe::tools {

// Every rule, in the order of the file; empty when there is no file or no rule. A file
// that is there but cannot be read (a folder in its place, one too large, no permission)
// is a Failure that gives the reason: an unreadable store is not an empty one.
std::vector<ZANTOPERFEVENT_CONF_SETTING> listRules();
// The same in a queue, for a caller that takes the rules one at a time and lets each go.
std::deque<ZANTOPERFEVENT_CONF_SETTING> listRuleQueue();
// The rule stored under the section name `name`; none when there is no such rule. A store
// that cannot be read is a Failure that gives the reason, as for listRules.
std::optional<ZANTOPERFEVENT_CONF_SETTING> getRule(const std::string& name);
// The section name that the store files the rule under: type_service_resource_level.
std::string ruleSectionName(const ZANTOPERFEVENT_CONF_SETTING& rule);

// The members that name a rule in every JSON document of the tool: "rule" (its section
// name), then those of objectToJson (measure.h), then "level".
Json::Value ruleIdentityToJson(const ZANTOPERFEVENT_CONF_SETTING& rule);
// ruleIdentityToJson and the policy and free-text fields.
Json::Value ruleToJson(const ZANTOPERFEVENT_CONF_SETTING& rule);
std::vector<std::string> ruleTableHeaders();

// What is wrong with a value of a policy field, which `rules add`, `set` and `import` hold
// to: "" when nothing, else "at least 1, not 0". A negative threshold is refused because
// every value, 0 included, would reach the rule.
enum class PolicyField { Threshold, MaxRetry, MinCheck };
std::string policyFieldFault(PolicyField field, int value);
// What is wrong with a text for a field of `fieldSize` bytes: "" when nothing, else "at most
// 127 characters, not 130". A text may hold no control character (a line break would start
// a line of its own in the rule file) and none of `forbidden`.
std::string textFieldFault(const std::string& text, size_t fieldSize, const char* forbidden);
// The unit of the rule's value ("%", "MiB/s"), or "-" for a resource that its kind does not
// measure.
std::string ruleUnitText(const ZANTOPERFEVENT_CONF_SETTING& rule);
std::vector<std::string> ruleTableRow(const ZANTOPERFEVENT_CONF_SETTING& rule);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_RULE_RECORDS_H
