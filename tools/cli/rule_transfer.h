#ifndef ZPE_CLI_RULE_TRANSFER_H
#define ZPE_CLI_RULE_TRANSFER_H

// Rules moved between appliances: `rules export --format ini|json` writes every rule, and
// `rules import FILE` stores the rules of such a file, all of them or none.

#include <json/json.h>
#include <zantoperfevent/conf.h>

#include <string>
#include <vector>

#include "command.h"

namespace zpe::cli {

// The rules as the store writes them: one "[name]" section each, ten "\tkey=value" lines.
std::string rulesAsIni(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules);
// The rules as `rules list --json` prints them. A rule whose texts are not UTF-8 is a
// Failure: JSON would carry another name in its place.
Json::Value rulesAsJson(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules);

// The rules of an export in either form (JSON when the text starts as a JSON array), read
// from `path` (which names it in messages). At most kMaxImportedRules, counted before any is
// parsed; a JSON array is parsed one rule at a time. Every rule is checked as `rules add` checks
// its options, an INI text as `rules check` checks it; a fault is thrown as a Failure that names
// the rule or the lines.
std::vector<ZANTOPERFEVENT_CONF_SETTING> parseRuleImport(const std::string& text,
                                                         const std::string& path);

// The "import" command of the rules family.
Command rulesImportCommand();

}  // namespace zpe::cli

#endif  // ZPE_CLI_RULE_TRANSFER_H
