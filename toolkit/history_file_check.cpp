#include "history_file_check.h"

// The structures of the file as librrd lays them out on this machine (offered to programs
// that ask for them by this name); only their layout is used here, never librrd's calls.
#define RRD_EXPORT_DEPRECATED
#include <rrd.h>
#include <rrd_format.h>

#include <array>
#include <cstring>
#include <type_traits>

namespace zpe::tools {

namespace {

constexpr std::uint64_t kMaxSeries = 16;
constexpr std::uint64_t kMaxArchives = 32;
// librrd computes times as a row's step times its rows back from the last update, in
// time_t: bounds far beyond any tier (at most 10 years) keep those products from
// overflowing.
constexpr std::uint64_t kMaxRowStepSeconds = std::uint64_t{1} << 32;
constexpr std::uint64_t kMaxArchiveSeconds = std::uint64_t{1} << 40;
constexpr std::int64_t kMaxLastUpdate = std::int64_t{1} << 40;

// The versions that librrd writes with the last update's microseconds (live_head_t).
constexpr std::array<const char*, 3> kVersions = {RRD_VERSION3, RRD_VERSION4, RRD_VERSION5};
constexpr std::array<const char*, 6> kSeriesTypes = {"GAUGE",    "COUNTER",  "DERIVE",
                                                     "ABSOLUTE", "DCOUNTER", "DDERIVE"};
// The other functions (the Holt-Winters family) take archive indexes from their
// parameters.
constexpr std::array<const char*, 4> kFunctions = {"AVERAGE", "MIN", "MAX", "LAST"};

// The header's parts in the order of the file, each a count of records of one structure.
struct Reader {
    std::string_view bytes;
    std::uint64_t at = 0;

    // Copies the record `index` of the part that starts at `partStart` into `ret_record`;
    // false when the bytes end first.
    template <typename T>
    bool read(std::uint64_t partStart, std::uint64_t index, T& ret_record) const {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::uint64_t offset = partStart + index * sizeof(T);
        if (offset + sizeof(T) > bytes.size()) {
            return false;
        }
        std::memcpy(&ret_record, bytes.data() + offset, sizeof(T));
        return true;
    }
};

// Whether `field` holds a NUL within its bytes: librrd copies these names as C strings.
template <size_t N>
bool terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

template <size_t N, size_t M>
bool oneOf(const char (&field)[N], const std::array<const char*, M>& names) {
    for (const char* name : names) {
        if (std::strcmp(field, name) == 0) {
            return true;
        }
    }
    return false;
}

// Where each part of the header starts, for `series` series and `archives` archives: the
// static header, one definition per series and per archive, the time of the last update,
// each series' step in progress, each archive's row in progress per series, and each
// archive's current row; then the rows.
struct HeaderParts {
    std::uint64_t seriesDefs, archiveDefs, live, pdpPrep, cdpPrep, rowPointers, end;
};

HeaderParts partsOf(std::uint64_t series, std::uint64_t archives) {
    HeaderParts parts{};
    parts.seriesDefs = sizeof(stat_head_t);
    parts.archiveDefs = parts.seriesDefs + series * sizeof(ds_def_t);
    parts.live = parts.archiveDefs + archives * sizeof(rra_def_t);
    parts.pdpPrep = parts.live + sizeof(live_head_t);
    parts.cdpPrep = parts.pdpPrep + series * sizeof(pdp_prep_t);
    parts.rowPointers = parts.cdpPrep + archives * series * sizeof(cdp_prep_t);
    parts.end = parts.rowPointers + archives * sizeof(rra_ptr_t);
    return parts;
}

std::string checkSeries(const Reader& reader, const HeaderParts& parts, std::uint64_t series) {
    for (std::uint64_t i = 0; i < series; ++i) {
        ds_def_t definition{};
        pdp_prep_t prep{};
        if (!reader.read(parts.seriesDefs, i, definition) || !reader.read(parts.pdpPrep, i, prep)) {
            return "has a header cut short";
        }
        // Named only for a reason: a check that passes allocates nothing.
        const auto which = [i] { return "series " + std::to_string(i); };
        if (!terminated(definition.ds_nam) || definition.ds_nam[0] == '\0' ||
            !terminated(definition.dst) || !terminated(prep.last_ds)) {
            return "has a corrupt name in " + which();
        }
        if (!oneOf(definition.dst, kSeriesTypes)) {
            return "has " + which() + " of an unknown type";
        }
    }
    return "";
}

std::string checkArchives(const Reader& reader, const HeaderParts& parts, std::uint64_t series,
                          std::uint64_t archives, std::uint64_t baseStep, std::uint64_t& ret_rows) {
    std::uint64_t rows = 0;
    for (std::uint64_t i = 0; i < archives; ++i) {
        rra_def_t definition{};
        rra_ptr_t pointer{};
        if (!reader.read(parts.archiveDefs, i, definition) ||
            !reader.read(parts.rowPointers, i, pointer)) {
            return "has a header cut short";
        }
        const auto which = [i] { return "archive " + std::to_string(i); };
        if (!terminated(definition.cf_nam) || !oneOf(definition.cf_nam, kFunctions)) {
            return "has " + which() + " of an unknown consolidation";
        }
        const std::uint64_t archiveRows = definition.row_cnt;
        const std::uint64_t pointsPerRow = definition.pdp_cnt;
        if (archiveRows == 0 || pointsPerRow == 0) {
            return "has " + which() + " of " + std::to_string(archiveRows) + " rows of " +
                   std::to_string(pointsPerRow) + " steps";
        }
        if (pointsPerRow > kMaxRowStepSeconds / baseStep ||
            archiveRows > kMaxArchiveSeconds / (pointsPerRow * baseStep)) {
            return "has " + which() + " spanning too long a time";
        }
        if (pointer.cur_row >= archiveRows) {
            return "has " + which() + " whose current row " + std::to_string(pointer.cur_row) +
                   " is past its " + std::to_string(archiveRows) + " rows";
        }
        for (std::uint64_t s = 0; s < series; ++s) {
            cdp_prep_t prep{};
            if (!reader.read(parts.cdpPrep, i * series + s, prep)) {
                return "has a header cut short";
            }
            if (prep.scratch[CDP_unkn_pdp_cnt].u_cnt > pointsPerRow) {
                return "has " + which() + " counting more unknown steps than a row holds";
            }
        }
        rows += archiveRows;  // at most 32 archives of at most 2^40 rows: no overflow
    }
    ret_rows = rows;
    return "";
}

}  // namespace

std::uint64_t historyHeaderBytes(std::uint64_t series, std::uint64_t archives) {
    return partsOf(series, archives).end;
}

HistoryFileCheck checkHistoryFile(std::string_view start, std::uint64_t fileBytes) {
    HistoryFileCheck check;
    const Reader reader{
        start.substr(0, static_cast<size_t>(std::min<std::uint64_t>(start.size(), fileBytes)))};
    stat_head_t head{};
    if (!reader.read(0, 0, head) || std::memcmp(head.cookie, RRD_COOKIE, 4) != 0) {
        check.problem = "is not a round-robin database";
        return check;
    }
    if (!terminated(head.version) || !oneOf(head.version, kVersions)) {
        check.problem = "is a round-robin database of another version";
        return check;
    }
    // The number that tells this machine's double from another's: librrd compares it so.
    if (head.float_cookie != FLOAT_COOKIE) {
        check.problem = "is a round-robin database of another machine";
        return check;
    }
    const std::uint64_t series = head.ds_cnt;
    const std::uint64_t archives = head.rra_cnt;
    const std::uint64_t baseStep = head.pdp_step;
    if (series == 0 || series > kMaxSeries || archives == 0 || archives > kMaxArchives) {
        check.problem = "has a corrupt header: " + std::to_string(series) + " series, " +
                        std::to_string(archives) + " archives";
        return check;
    }
    if (baseStep == 0 || baseStep > kMaxRowStepSeconds) {
        check.problem = "has a corrupt header: a step of " + std::to_string(baseStep) + " s";
        return check;
    }
    const HeaderParts parts = partsOf(series, archives);
    check.headerBytes = parts.end;
    std::uint64_t rows = 0;
    check.problem = checkSeries(reader, parts, series);
    if (check.problem.empty()) {
        check.problem = checkArchives(reader, parts, series, archives, baseStep, rows);
    }
    if (!check.problem.empty()) {
        return check;
    }
    live_head_t live{};
    if (!reader.read(parts.live, 0, live)) {
        check.problem = "has a header cut short";
        return check;
    }
    if (live.last_up < 0 || live.last_up > kMaxLastUpdate || live.last_up_usec < 0 ||
        live.last_up_usec >= 1000000) {
        check.problem = "has a corrupt last update";
        return check;
    }
    check.expectedBytes = parts.end + rows * series * sizeof(rrd_value_t);
    check.lastUpdate =
        static_cast<double>(live.last_up) + static_cast<double>(live.last_up_usec) / 1e6;
    // A file cut within its rows, or grown past them, would be read as rows that were
    // never written.
    if (fileBytes != check.expectedBytes) {
        check.problem = "is truncated or has bytes beyond its rows (" + std::to_string(fileBytes) +
                        " bytes, its header says " + std::to_string(check.expectedBytes) + ")";
    }
    return check;
}

}  // namespace zpe::tools
