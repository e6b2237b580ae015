#ifndef ZPE_CLI_TEXT_H
#define ZPE_CLI_TEXT_H

// Checks of the texts that the tool takes in, and the text of a system error.

#include <string>
#include <string_view>

namespace zpe::cli {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no truncated or
// overlong sequence, no surrogate, nothing above U+10FFFF. Everything the tool prints as
// JSON comes from such texts, so the JSON is always valid.
bool isValidUtf8(std::string_view text);

// The text of the errno value `err` ("Permission denied"), safe from any thread.
std::string errnoText(int err);

}  // namespace zpe::cli

#endif  // ZPE_CLI_TEXT_H
