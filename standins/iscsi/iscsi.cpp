// The iSCSI statistics library: reads the per-LUN figures that the target side's
// statistics collector keeps in one text file (format in the README).

#include <zantoplatform/iscsi.h>

#include <errno.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <zantoutil/read_file.h>
#include <zantoutil/text.h>
#include "fault/fault.h"

namespace {

constexpr const char* kStatsPath = "/var/lib/zanto/iscsi/iscsitop.stats";

// A thousand LUNs take about 100 KiB; the cap keeps a runaway writer from making every
// reader allocate without bound. A longer file is cut after its last whole line within the
// cap, so that a cut never turns a counter "123456" into a valid "1234".
constexpr size_t kMaxStatsFileSize = size_t{4} * 1024 * 1024;

bool parseCounter(std::string_view field, uint64_t& ret_value) {
    uint64_t value = 0;
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (ec != std::errc() || ptr != end || field.empty()) {
        return false;
    }
    ret_value = value;
    return true;
}

// Copies `field` into a NUL-terminated buffer of `size` bytes; false when it does not fit.
bool copyText(std::string_view field, char* out, size_t size) {
    if (field.size() >= size) {
        return false;
    }
    memcpy(out, field.data(), field.size());
    out[field.size()] = '\0';
    return true;
}

// Parses "name TAB target TAB c1 TAB c2 TAB c3 TAB c4". Returns false for any other
// shape: an empty name, a text too long for its field, a counter that is not a plain
// unsigned decimal, too few or too many fields.
bool parseStatsLine(std::string_view line, ZANTO_ISCSITOP_INFO& ret_record) {
    std::string_view fields[6];
    size_t count = 0;
    for (;;) {
        const size_t tab = line.find('\t');
        if (count == 6) {
            return false;
        }
        fields[count++] = line.substr(0, tab);
        if (tab == std::string_view::npos) {
            break;
        }
        line.remove_prefix(tab + 1);
    }
    if (count != 6 || fields[0].empty()) {
        return false;
    }
    ZANTO_ISCSITOP_INFO record;
    memset(&record, 0, sizeof(record));
    if (!copyText(fields[0], record.szLunName, sizeof(record.szLunName)) ||
        !copyText(fields[1], record.szTarget, sizeof(record.szTarget)) ||
        !parseCounter(fields[2], record.u64ReadThroughput) ||
        !parseCounter(fields[3], record.u64WriteThroughput) ||
        !parseCounter(fields[4], record.u64ReadLatency) ||
        !parseCounter(fields[5], record.u64WriteLatency)) {
        return false;
    }
    ret_record = record;
    return true;
}

// Parses every well-formed line of `text` into `out`, which has room for one record per
// line; returns how many it wrote.
size_t parseStatsFile(std::string_view text, ZANTO_ISCSITOP_INFO* out) {
    size_t count = 0;
    zpe::forEachLine(text, [&](std::string_view line) {
        if (line.empty() || line.front() == '#') {
            return;
        }
        // A bad line is the collector's mistake about one LUN; the others still count.
        if (parseStatsLine(line, out[count])) {
            ++count;
        }
    });
    return count;
}

}  // namespace

extern "C" ZANTO_ISCSITOP_INFO* GetZantoiscsitopInfoStructs(int* ret_count) {
    if (ZPLAT_FAULT_HIT("GetZantoiscsitopInfoStructs")) {
        errno = EIO;
        return nullptr;
    }
    if (ret_count == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string text;
    if (const int err = zpe::readFileBounded(kStatsPath, kMaxStatsFileSize,
                                             zpe::OverCap::kCutAtLastLine, text)) {
        errno = err;
        return nullptr;
    }
    // Parsed straight into the caller's array, sized for one record a line (and at least
    // one, so that an empty answer is still a valid array).
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    auto* out = static_cast<ZANTO_ISCSITOP_INFO*>(malloc(lines * sizeof(ZANTO_ISCSITOP_INFO)));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *ret_count = static_cast<int>(parseStatsFile(text, out));
    return out;
}
