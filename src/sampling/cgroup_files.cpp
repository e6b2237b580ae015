#include "sampling/cgroup_files.h"

#include <cstdlib>
#include <cstring>

#include <zantoutil/read_file.h>
#include <zantoutil/text.h>

namespace zpe {
namespace {

// A NUL-terminated copy of the start of `line`, for the standard C conversions: they would
// otherwise skip a line break as a blank and read on into the next line. 64 bytes hold any
// 64-bit number with its sign and blanks.
struct LineForConversion {
    explicit LineForConversion(std::string_view line) {
        zpe::copyBounded(line, text, sizeof(text));
    }
    char text[64];
};

// The value of the first line that `matches`: 1 with `ret_value` set, 0 when that line holds
// no number, -1 when no line matches.
template <typename Matches>
int parseFirstMatchingValue(std::string_view text, Matches&& matches, uint64_t& ret_value) {
    int result = -1;
    forEachLine(text, [&](std::string_view line) {
        if (!matches(line)) {
            return true;
        }
        result = parseValueAfterKey(line, ret_value) ? 1 : 0;
        return false;
    });
    return result;
}

// Whether the line's first word is exactly `key`.
bool hasKey(std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key &&
           (line.size() == key.size() || line[key.size()] == ' ' || line[key.size()] == '\t');
}

}  // namespace

bool parseCpuAcctUsage(std::string_view text, uint64_t& ret_nanoseconds) {
    if (text.empty()) {
        return false;
    }
    const LineForConversion line(text.substr(0, text.find('\n')));
    ret_nanoseconds = strtoull(line.text, nullptr, 10);
    return true;
}

bool parseCpuStatUsage(std::string_view text, uint64_t& ret_nanoseconds) {
    uint64_t microseconds = 0;
    if (parseFirstMatchingValue(
            text, [](std::string_view line) { return hasKey(line, "usage_usec"); }, microseconds) !=
        1) {
        return false;
    }
    ret_nanoseconds = microseconds * 1000;
    return true;
}

int parseMemoryStatRss(std::string_view text, uint64_t& ret_bytes) {
    return parseFirstMatchingValue(
        text, [](std::string_view line) { return line.substr(0, 3) == "rss"; }, ret_bytes);
}

int parseMemoryStatAnon(std::string_view text, uint64_t& ret_bytes) {
    return parseFirstMatchingValue(
        text, [](std::string_view line) { return hasKey(line, "anon"); }, ret_bytes);
}

void parseTasksIds(std::string_view text, std::vector<int32_t>& ret_ids) {
    ret_ids.clear();
    forEachLine(text, [&ret_ids](std::string_view line) {
        const LineForConversion copy(line);
        ret_ids.push_back(static_cast<int32_t>(strtoul(copy.text, nullptr, 10)));
        return true;
    });
}

}  // namespace zpe
