/*
 * Turns the text of /proc files, already read into memory, into numbers and names. The stat record
 * is cut into blank-separated fields by position, while smaps, io and status go line by line
 * through forEachLine, with a lambda that picks lines by their key. Names and words come back as
 * views into the caller's text, so that text must outlive them.
 */
#include "sampling/proc_files.h"

#include <charconv>

#include <zantoutil/read_file.h>
#include <zantoutil/text.h>

namespace zpe {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isFieldSeparator(char c) {
    return c == ' ' || c == '\n';
}

// The field at `index` (0 = the first) of the blank-separated fields of `text`.
std::string_view nthField(std::string_view text, size_t index) {
    size_t i = 0;
    for (size_t n = 0;; ++n) {
        while (i < text.size() && isFieldSeparator(text[i])) {
            ++i;
        }
        size_t end = i;
        while (end < text.size() && !isFieldSeparator(text[end])) {
            ++end;
        }
        // Past the last field, i stands at the end of the text and the view is empty, which
        // parseUnsigned then refuses. For " S 1 2", index 1 gives "1".
        if (n == index || end == i) {
            return text.substr(i, end - i);
        }
        i = end;
    }
}

bool parseUnsigned(std::string_view text, uint64_t& ret_value) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leading digits are enough, so "12x" gives 12; a sign, an empty text or a number beyond 64
    // bits fails and leaves ret_value alone.
    if (error != std::errc() || end == text.data()) {
        return false;
    }
    ret_value = value;
    return true;
}

}  // namespace

bool parseStatRecord(std::string_view text, StatRecord& ret_record) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return false;
    }
    // After the name: state (field 0), ten more, then utime and stime.
    const std::string_view fields = text.substr(close + 1);
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    if (!parseUnsigned(nthField(fields, 11), userTicks) ||
        !parseUnsigned(nthField(fields, 12), systemTicks)) {
        return false;
    }
    // For "7 (a) b) S", open is 2 and close is 7, so the name is the 4 bytes "a) b". The record is
    // written only after both times have parsed.
    ret_record.name = text.substr(open + 1, std::min(close - open - 1, kStatNameMaxBytes));
    ret_record.cpuTicks = userTicks + systemTicks;
    return true;
}

uint64_t parseSmapsPssKilobytes(std::string_view text) {
    uint64_t kilobytes = 0;
    forEachLine(text, [&kilobytes](std::string_view line) {
        uint64_t value = 0;
        if (startsWith(line, "Pss:") && parseValueAfterKey(line, value)) {
            kilobytes += value;
        }
        return true;
    });
    return kilobytes;
}

void parseIoBytes(std::string_view text, uint64_t& readBytes, uint64_t& writeBytes) {
    forEachLine(text, [&readBytes, &writeBytes](std::string_view line) {
        if (startsWith(line, "read_bytes")) {
            parseValueAfterKey(line, readBytes);
        } else if (startsWith(line, "write_bytes")) {
            parseValueAfterKey(line, writeBytes);
        }
        return true;
    });
}

bool parseStatusTgid(std::string_view text, int32_t& ret_tgid) {
    bool found = false;
    forEachLine(text, [&](std::string_view line) {
        if (!startsWith(line, "Tgid:")) {
            return true;
        }
        uint64_t value = 0;
        if (parseValueAfterKey(line, value) && value > 0 && value <= INT32_MAX) {
            ret_tgid = static_cast<int32_t>(value);
            found = true;
        }
        // The first "Tgid:" line settles the answer, even when its value was refused.
        return false;
    });
    return found;
}

std::string_view parseCmdlineFirstWord(std::string_view text) {
    const size_t nul = text.find('\0');
    const size_t blank = text.find(' ');
    if (blank != std::string_view::npos && (nul == std::string_view::npos || blank < nul)) {
        // The blank is kept: "sshd: x" gives the 6 bytes "sshd: ".
        return text.substr(0, blank + 1);
    }
    // Without a NUL, nul is npos and substr returns the whole text.
    return text.substr(0, nul);
}

std::string_view lastPathComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zpe
