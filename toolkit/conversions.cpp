/*
 * Turns the text of a value into an int, a number of seconds or a bool, taking the text whole or
 * throwing a UsageError that quotes it, so no caller gets a partly read value.
 */
#include "conversions.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "errors.h"

namespace zpe::tools {

namespace {

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

}  // namespace

int parseInt(std::string_view text, const std::string& what) {
    // A second view, so that the messages still quote the sign that was given.
    std::string_view digits = text;
    // from_chars takes no leading '+'; accept it as people write it.
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Leftover text is tested before the range, as from_chars consumes every digit even on
    // overflow: 2147483648 is out of range, 2147483648x is not a whole number.
    if (digits.empty() || ec == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
        throw UsageError(what + ": " + quoted(text) + " is not a whole number");
    }
    if (ec == std::errc::result_out_of_range) {
        throw UsageError(what + ": " + quoted(text) + " is out of range");
    }
    return value;
}

double parseSeconds(std::string_view text, const std::string& what) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts inf and nan, which isfinite refuses; 1e999 fails through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        throw UsageError(what + ": " + quoted(text) + " is not a number of seconds");
    }
    constexpr double kDay = 86400.0;
    if (value <= 0.0 || value > kDay) {
        throw UsageError(what + ": " + quoted(text) + " must lie above 0 and at most 86400");
    }
    return value;
}

bool parseBool(std::string_view text, const std::string& what) {
    // Matching is exact, case included: Yes or an empty text ends at the throw.
    for (const char* yes : {"1", "yes", "true", "on"}) {
        if (text == yes) {
            return true;
        }
    }
    for (const char* no : {"0", "no", "false", "off"}) {
        if (text == no) {
            return false;
        }
    }
    throw UsageError(what + ": " + quoted(text) + " is not one of yes, no, 1, 0");
}

}  // namespace zpe::tools
