#ifndef ZPE_TOOLS_TEXT_H
#define ZPE_TOOLS_TEXT_H

// Checks of the texts that the tool takes in, and blanks trimmed.

#include <string>
#include <string_view>

namespace zpe::tools {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no truncated or
// overlong sequence, no surrogate, nothing above U+10FFFF. Everything the tool prints as
// JSON comes from such texts, so the JSON is always valid.
bool isValidUtf8(std::string_view text);
// `text` with every byte that is not part of well-formed UTF-8 written as "\xff", for a
// message that names a hand-written rule whose name is not text.
std::string escapeNonUtf8(std::string_view text);

// Whether the rule `name` of object `object` can go into `output` ("the exposition"), whose
// readers take nothing but UTF-8 text: when not (only a hand edit of the rule file can
// store such a name), it says so on standard error, once per rule and output in the
// process, and the output leaves the rule out rather than become unreadable as a whole.
bool ruleNamesAreText(std::string_view name, std::string_view object, const char* output);

// `text` without the blanks (spaces and tabs) at its two ends.
std::string_view trimBlanks(std::string_view text);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_TEXT_H
