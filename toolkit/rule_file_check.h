#ifndef ZPE_TOOLS_RULE_FILE_CHECK_H
#define ZPE_TOOLS_RULE_FILE_CHECK_H

// The check of a hand-edited rule file: every line that the rule store would read as
// something other than what is written, or would not read at all. The store reads each
// section through the core library (a "[name]" header opens a section; in it, blanks are
// skipped before a key, the key ends at the first '=', and the value is the rest of the
// line; a key given twice keeps its last value; a section name given twice is read as its
// first section), and turns the numbers with strtol. So "threshold=1.5" reads as 1,
// "enable=yes" as 0 and a missing "max_retry" as 0, none with a word; the check names each.
// A comment ('#' or ';' first) is no finding, nor a system or internal rule without a
// service line: the store reads from neither anything but what was meant.

#include <zantoperfevent/conf.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zpe::tools {

struct RuleFileFinding {
    int line = 0;         // 1-based line of the file
    std::string section;  // the header of the section it belongs to; empty outside one
    std::string text;     // "threshold=1.5 is not a whole number: the store reads 1"
};

struct RuleFileCheck {
    int sections = 0;  // the sections of the file, duplicates included
    std::vector<RuleFileFinding> findings;
    // The rules as the store reads them, one per section name, in the file's order, each
    // named by its header.
    std::vector<ZANTOPERFEVENT_CONF_SETTING> rules;
};

// What a check gives besides its findings.
enum class CheckedRules { kKept, kDropped };

// Checks the text of a rule file. Pure: reads nothing else. With kDropped, `rules` stays
// empty, for a caller that wants the findings alone: at 100,000 rules the records take
// 125 MB.
RuleFileCheck checkRuleFileText(std::string_view text, CheckedRules rules = CheckedRules::kKept);

// "PATH:LINE: [SECTION] TEXT", as compilers and linters write a finding, with control bytes
// and bytes that are not UTF-8 quoted ("\x1b"), so that it is one harmless line.
std::string formatFinding(const std::string& path, const RuleFileFinding& finding);

// The whole text of the file at `path`; nullopt when there is none. A file that is there but
// cannot be read is a tools::Failure (errors.h) that gives the reason.
std::optional<std::string> readTextFile(const std::string& path);

// Checks the rule file at `path`; nullopt when there is no file. A file that is there but
// cannot be read is a tools::Failure (errors.h).
std::optional<RuleFileCheck> checkRuleFile(const std::string& path,
                                           CheckedRules rules = CheckedRules::kKept);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_RULE_FILE_CHECK_H
