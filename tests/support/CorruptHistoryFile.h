#ifndef ZPE_TESTS_CORRUPT_HISTORY_FILE_H
#define ZPE_TESTS_CORRUPT_HISTORY_FILE_H

// Corruptions of a history database's header that keep the file's size, each one a field
// that librrd divides by, indexes with or takes as a count, written in place into a file
// of three archives or more (the step at offset 40 kills librrd's fetch and creation with
// SIGFPE when it is 0).

#include <fcntl.h>
#include <rrd.h>
#include <unistd.h>
// The file's structures, which rrd.h declares only on request.
#ifndef RRD_EXPORT_DEPRECATED
#define RRD_EXPORT_DEPRECATED
#endif
#include <rrd_format.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zpe::test {

struct HeaderCorruption {
    const char* what;
    // Where the bytes go, for a file whose header has `series` series and `archives`
    // archives.
    size_t (*offset)(size_t series, size_t archives);
    std::string bytes;
    const char* problem;  // the start of the reason that the check gives
};

template <typename T>
std::string bytesOf(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

inline size_t archiveField(size_t series, size_t archive, size_t field) {
    return sizeof(stat_head_t) + series * sizeof(ds_def_t) + archive * sizeof(rra_def_t) + field;
}

inline size_t livePart(size_t series, size_t archives) {
    return sizeof(stat_head_t) + series * sizeof(ds_def_t) + archives * sizeof(rra_def_t);
}

inline const std::vector<HeaderCorruption>& headerCorruptions() {
    static const std::vector<HeaderCorruption> cases = {
        {"base step 0", [](size_t, size_t) { return offsetof(stat_head_t, pdp_step); },
         bytesOf<unsigned long>(0), "has a corrupt header: a step of 0 s"},
        {"first archive's steps per row 0",
         [](size_t s, size_t) { return archiveField(s, 0, offsetof(rra_def_t, pdp_cnt)); },
         bytesOf<unsigned long>(0), "has archive 0 of "},
        {"last archive's steps per row 0",
         [](size_t s, size_t a) { return archiveField(s, a - 1, offsetof(rra_def_t, pdp_cnt)); },
         bytesOf<unsigned long>(0), "has archive 2 of "},
        {"first archive's rows 0",
         [](size_t s, size_t) { return archiveField(s, 0, offsetof(rra_def_t, row_cnt)); },
         bytesOf<unsigned long>(0), "has archive 0 of 0 rows"},
        {"a current row past the archive's rows",
         [](size_t s, size_t a) {
             return livePart(s, a) + sizeof(live_head_t) + s * sizeof(pdp_prep_t) +
                    a * s * sizeof(cdp_prep_t);
         },
         bytesOf<unsigned long>(1UL << 40), "has archive 0 whose current row"},
        {"steps per row that overflow a time",
         [](size_t s, size_t) { return archiveField(s, 1, offsetof(rra_def_t, pdp_cnt)); },
         bytesOf<unsigned long>(1UL << 63), "has archive 1 spanning too long a time"},
        {"no series", [](size_t, size_t) { return offsetof(stat_head_t, ds_cnt); },
         bytesOf<unsigned long>(0), "has a corrupt header: 0 series"},
        {"a million archives", [](size_t, size_t) { return offsetof(stat_head_t, rra_cnt); },
         bytesOf<unsigned long>(1000000), "has a corrupt header: 2 series, 1000000 archives"},
        {"a consolidation that indexes other archives",
         [](size_t s, size_t) { return archiveField(s, 0, offsetof(rra_def_t, cf_nam)); },
         std::string("HWPREDICT", 10), "has archive 0 of an unknown consolidation"},
        {"a series' name without its end",
         [](size_t, size_t) { return sizeof(stat_head_t) + offsetof(ds_def_t, ds_nam); },
         std::string(DS_NAM_SIZE, 'x'), "has a corrupt name in series 0"},
        {"a computed series", [](size_t, size_t) { return sizeof(stat_head_t) + DS_NAM_SIZE; },
         std::string("COMPUTE", 8), "has series 0 of an unknown type"},
        {"a last update before the epoch", livePart, bytesOf<time_t>(-5),
         "has a corrupt last update"},
        {"an old version", [](size_t, size_t) { return offsetof(stat_head_t, version); },
         std::string("0001", 5), "is a round-robin database of another version"},
        {"another machine's numbers",
         [](size_t, size_t) { return offsetof(stat_head_t, float_cookie); }, bytesOf<double>(1.0),
         "is a round-robin database of another machine"},
    };
    return cases;
}

// Writes the corruption into the database at `path`, of `series` series and `archives`
// archives, in place. False when the file cannot be written.
inline bool corruptHistoryFile(const std::string& path, const HeaderCorruption& corruption,
                               size_t series, size_t archives) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const auto offset = static_cast<off_t>(corruption.offset(series, archives));
    const bool written = pwrite(fd, corruption.bytes.data(), corruption.bytes.size(), offset) ==
                         static_cast<ssize_t>(corruption.bytes.size());
    close(fd);
    return written;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_CORRUPT_HISTORY_FILE_H
