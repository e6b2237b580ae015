#ifndef ZPE_TOOLS_CONVERSIONS_H
#define ZPE_TOOLS_CONVERSIONS_H

// Checked conversions of the values that the tool takes in. `what` names the value in the
// message of the UsageError they throw: "--threshold: 'abc' is not a whole number".

#include <string>
#include <string_view>

namespace zpe::tools {

// A whole number in the signed 32-bit range, in decimal, optionally signed.
int parseInt(std::string_view text, const std::string& what);
// A number of seconds, possibly with a fraction, greater than 0 and at most a day.
double parseSeconds(std::string_view text, const std::string& what);
// yes/no, true/false, on/off, 1/0.
bool parseBool(std::string_view text, const std::string& what);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_CONVERSIONS_H
