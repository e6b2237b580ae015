#ifndef ZPE_TOOLS_HISTORY_DATABASE_H
#define ZPE_TOOLS_HISTORY_DATABASE_H

// One rule's history on disk: a round-robin database, of fixed size, in the history
// folder, which rrdcached creates, updates and reads (rrdcached.h): this process links no
// librrd of its own. It holds two series, "value" (the rule's value in its own unit) and
// "reached" (1 while the rule was reached, 0 otherwise); a step without a measurement is
// unknown, never 0. The archives are those of history_tiers.h.
//
// Every file is opened with O_NOFOLLOW and checked to be a regular file of ours with one
// link before rrdcached is told its path; rrdcached, confined to the history folder (-B),
// refuses any path outside it. The folder is root's alone to write, so that nobody else
// can put a link where a checked file was.

#include <zantoutil/unique_fd.h>

#include <optional>
#include <string>
#include <vector>

#include "history_file_check.h"
#include "history_tiers.h"
#include "rrdcached.h"

namespace zpe::tools {

inline constexpr const char* kHistoryDir = "/var/lib/zanto/monitor/history";

// The database's file name for `rule`: the bytes A-Z, a-z, 0-9, '_' and '-' as they are,
// any other byte as %XX, then ".rrd". Distinct names give distinct files, none starts with
// a dot and none holds a '/'. A name whose file name would pass 200 bytes keeps its first
// part and "~" with the SHA-256 of the whole name ('~' is never left as it is otherwise).
std::string historyFileName(const std::string& rule);

// Which file was opened, to know it again in the next round.
struct HistoryFileIdentity {
    unsigned long device = 0;
    unsigned long inode = 0;
    long long size = 0;
    bool operator==(const HistoryFileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size;
    }
};

// What a database file turned out to be when it was opened.
struct HistoryFile {
    UniqueFd fd;
    HistoryFileIdentity identity;
    // Set when the file is a database of this kind.
    std::optional<HistoryLayout> layout;
    double lastUpdate = 0;
    // Why it is not, when it is not: "is a symbolic link", "is not a round-robin
    // database: ...". Empty for a database, and for a missing file (fd invalid).
    std::string problem;
    bool missing() const { return !fd.valid() && problem.empty(); }
};

// Opens the file at `path` and checks it: a regular file with one link and a header that
// passes checkHistoryFile, before rrdcached is told its path. The writer takes only its own
// files; a reader also root's, and neither takes a file that others may write (one that
// another user could have planted or changed). A file that is still `known` (the same
// file, of the same size, as a check found it before) is taken with that layout without
// asking rrdcached for its header again; otherwise rrdcached reads the header (INFO). The
// last update is rrdcached's, its pending updates included (LAST). Throws Failure on an
// error of the system other than the file being absent or being the wrong file, and when
// rrdcached fails.
HistoryFile openHistoryFile(RrdcachedConnection& rrdcached, const std::string& path,
                            bool forWriting, const HistoryFile* known = nullptr);

// The check of the header of the database open at `fd` (history_file_check.h), read from
// its start. Throws Failure naming `path` when it cannot be read.
HistoryFileCheck checkOpenHistoryFile(const UniqueFd& fd, const std::string& path);

// Has rrdcached create the database at `path` with `layout`, last updated at `lastUpdate`
// (librrd writes it to a temporary file beside it and renames it, so that a reader sees no
// part of it). With `carryOverFrom`, the path of a database in the same folder (`path`
// itself for a re-layout), what that one held is carried over at the new steps: its header
// is checked first, then its pending updates are written out. Throws Failure with the
// reason.
void createHistoryDatabase(RrdcachedConnection& rrdcached, const std::string& path,
                           const HistoryLayout& layout, double lastUpdate,
                           const std::string& carryOverFrom = std::string());

// The UPDATE line, ending in a line feed, of a measurement taken at `time`: the value or
// unknown, the reached mark or unknown; appended to `lines`, or as a string of its own.
void appendHistoryUpdateLine(std::string& lines, const std::string& path, double time,
                             std::optional<double> value, std::optional<bool> reached);
std::string historyUpdateLine(const std::string& path, double time, std::optional<double> value,
                              std::optional<bool> reached);

// Whether rrdcached's error for an update says that its time was not after the file's last
// update: such an update is dropped, as one that is already there.
bool isPastUpdateError(const std::string& message);

struct HistorySample {
    double time = 0;                // the end of the step that it covers, seconds since the epoch
    std::optional<double> value;    // the average over the step
    std::optional<double> maximum;  // the largest value within it
    // The share of the step during which the rule was reached, and whether it was at all.
    std::optional<double> reachedShare;
    bool reachedAtAll = false;
};

struct HistorySeries {
    long step = 0;  // seconds between samples
    std::vector<HistorySample> samples;
    double lastUpdate = 0;  // the database's last update, seconds since the epoch
};

// The longest span that one read covers: the JSON API and the tool refuse a longer one.
inline constexpr double kMaxHistorySpanSeconds = 400.0 * 86400;

// The samples of the steps that end within (from, to] from the finest archive that covers
// it, merged into steps of at least `step` seconds (0: the archive's own), raised so that
// there are at most `maxSamples`. The span is cut to what the file holds: no step after its
// last update, and none before its longest archive's reach. The header of the file open
// at `fd` is checked again first (history_file_check.h), since rrdcached writes the file's
// pending updates into it before it reads it (FETCH), so that the latest values are there.
// Throws Failure with the reason.
HistorySeries fetchHistory(RrdcachedConnection& rrdcached, const std::string& path,
                           const UniqueFd& fd, const HistoryLayout& layout, double from, double to,
                           long step, size_t maxSamples);

// The rule's samples of (from, to] from its database in `dir`, as fetchHistory gives them,
// without changing the file; nullopt when the rule has no database there. Throws Failure
// naming the file when it is not a database of ours or cannot be read.
std::optional<HistorySeries> readHistory(RrdcachedConnection& rrdcached, const std::string& dir,
                                         const std::string& rule, double from, double to, long step,
                                         size_t maxSamples);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_HISTORY_DATABASE_H
