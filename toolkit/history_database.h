#ifndef ZPE_TOOLS_HISTORY_DATABASE_H
#define ZPE_TOOLS_HISTORY_DATABASE_H

// One rule's history on disk: a round-robin database of librrd, of fixed size, in the
// history folder. It holds two series, "value" (the rule's value in its own unit) and
// "reached" (1 while the rule was reached, 0 otherwise); a step without a measurement is
// unknown, never 0. The archives are those of history_tiers.h.
//
// Every file is opened with O_NOFOLLOW and checked to be a regular file of ours with one
// link before librrd sees it, and librrd is then handed the open descriptor (through
// /proc/self/fd), never the path again: a symbolic link or another file put in the
// database's place is never followed. librrd's calls here are its thread-safe ones, with
// numeric times only, so the monitor's rounds and its listener may use them at once.

#include <zantoutil/unique_fd.h>

#include <optional>
#include <string>
#include <vector>

#include "history_tiers.h"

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

// Opens the file at `path` for reading or also writing, and checks it: a regular file with
// one link and a header that passes checkHistoryFile. The writer takes only its own files;
// a reader also root's, and neither takes a file that others may write (one that another
// user could have planted or changed). A file that is
// still `known` (the same file, of the same size, as a check found it before) is taken
// with that layout without reading its header again. Throws Failure on an error of the
// system other than the file being absent or being the wrong file.
HistoryFile openHistoryFile(const std::string& path, bool forWriting,
                            const HistoryFile* known = nullptr);

// /proc/self/fd/N for `fd`: how librrd is handed a descriptor that was checked.
std::string descriptorPath(const UniqueFd& fd);

// Creates the database at `path` with `layout`, last updated at `lastUpdate`, through a
// temporary file beside it and a rename, so that a reader sees no part of it. With
// `source`, an open database, what its archives hold is carried over at the new steps.
// Throws Failure with librrd's reason.
void createHistoryDatabase(const std::string& path, const HistoryLayout& layout, double lastUpdate,
                           const UniqueFd* source = nullptr);

// Adds a measurement taken at `time`: the value or unknown, the reached mark or unknown.
// A time not after the last update is dropped. Throws Failure with librrd's reason.
void updateHistoryDatabase(const UniqueFd& fd, double time, std::optional<double> value,
                           std::optional<bool> reached);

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
// last update, and none before its longest archive's reach. Checks the file's header again
// first (history_file_check.h). Throws Failure with librrd's reason.
HistorySeries fetchHistory(const UniqueFd& fd, const HistoryLayout& layout, double from, double to,
                           long step, size_t maxSamples);

// The rule's samples of (from, to] from its database in `dir`, as fetchHistory gives them,
// without changing the file; nullopt when the rule has no database there. Throws Failure
// naming the file when it is not a database of ours or cannot be read.
std::optional<HistorySeries> readHistory(const std::string& dir, const std::string& rule,
                                         double from, double to, long step, size_t maxSamples);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_HISTORY_DATABASE_H
