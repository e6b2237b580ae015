/*
 * Writes a time point as UTC text, splitting it into whole seconds for the calendar part and a
 * remainder for the fraction.
 */
#include "utc_time.h"

#include <cstdio>
#include <ctime>

namespace zpe::tools {

std::string formatUtcTime(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // 1500 ms after the epoch leaves 500 here and ends in "00:00:01.500Z".
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[64];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(millis.count()));
    return text;
}

}  // namespace zpe::tools
