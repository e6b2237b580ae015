#ifndef ZPE_CLI_TEXT_H
#define ZPE_CLI_TEXT_H

// Checks of the texts that the tool takes in, and blanks trimmed.

#include <string>
#include <string_view>

namespace zpe::cli {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no truncated or
// overlong sequence, no surrogate, nothing above U+10FFFF. Everything the tool prints as
// JSON comes from such texts, so the JSON is always valid.
bool isValidUtf8(std::string_view text);

// `text` without the blanks (spaces and tabs) at its two ends.
std::string_view trimBlanks(std::string_view text);

}  // namespace zpe::cli

#endif  // ZPE_CLI_TEXT_H
