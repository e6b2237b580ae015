#ifndef ZPE_TOOLS_HISTORY_FILE_CHECK_H
#define ZPE_TOOLS_HISTORY_FILE_CHECK_H

// The check of a round-robin database's header and archive definitions that runs before
// librrd is handed a file. librrd trusts what it reads there: it divides by the base step
// and by each archive's rows and points per row, indexes the rows with each archive's
// current row, takes the consolidation function's parameters as indexes into the
// archives, and maps and allocates from the counts. A file with a base step of 0, a zero
// count or a current row past the archive's end kills the process that opens it (SIGFPE,
// or a read past the mapping), so such a file never reaches librrd: it is set aside as a
// corrupt one.
//
// The check is pure: the file's first bytes and its length in, a reason out. It accepts
// only what librrd itself writes for plain series (GAUGE, COUNTER, DERIVE, ABSOLUTE) and
// plain archives (AVERAGE, MIN, MAX, LAST), in this machine's layout.

#include <cstdint>
#include <string>
#include <string_view>

namespace zpe::tools {

// How many bytes of a file's beginning the check needs at most: the largest header that
// it accepts (16 series, 32 archives).
inline constexpr size_t kHistoryHeaderMaxBytes = size_t{64} * 1024;

struct HistoryFileCheck {
    // Why the file is not a database that librrd may open; empty when it is one.
    std::string problem;
    // The bytes of the header, and of the whole file as the header describes it; 0 where
    // the header was too broken to tell.
    std::uint64_t headerBytes = 0;
    std::uint64_t expectedBytes = 0;
    // The last update, in seconds since the epoch, of a file that passes.
    double lastUpdate = 0;
};

// The bytes of the header of a database of `series` series and `archives` archives, as
// librrd lays it out; its rows follow, 8 bytes per series and row.
std::uint64_t historyHeaderBytes(std::uint64_t series, std::uint64_t archives);

// Checks the database whose first bytes are `start` (the whole file, or at least its
// first kHistoryHeaderMaxBytes) and whose length is `fileBytes`: the identification, every
// count, step and index of the header, the series' and archives' definitions, and that
// the length is exactly the header and its rows.
HistoryFileCheck checkHistoryFile(std::string_view start, std::uint64_t fileBytes);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_HISTORY_FILE_CHECK_H
