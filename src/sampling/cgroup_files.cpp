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
        const size_t length = std::min(line.size(), sizeof(text) - 1);
        memcpy(text, line.data(), length);
        text[length] = '\0';
    }
    char text[64];
};

}  // namespace

bool parseCpuAcctUsage(std::string_view text, uint64_t& ret_nanoseconds) {
    if (text.empty()) {
        return false;
    }
    const LineForConversion line(text.substr(0, text.find('\n')));
    ret_nanoseconds = strtoull(line.text, nullptr, 10);
    return true;
}

int parseMemoryStatRss(std::string_view text, uint64_t& ret_bytes) {
    int result = -1;
    forEachLine(text, [&](std::string_view line) {
        if (line.substr(0, 3) != "rss") {
            return true;
        }
        result = parseValueAfterKey(line, ret_bytes) ? 1 : 0;
        return false;
    });
    return result;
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
