#ifndef ZPE_MONITOR_HISTORY_WRITER_H
#define ZPE_MONITOR_HISTORY_WRITER_H

// The monitor's history on disk: after each round, one update of the database of every
// rule that was checked in it (history_database.h). A rule's database is created at its
// first check; a rule checked at another interval, or kept in other tiers, gets its
// database laid out anew with what it held carried over, and the monitor says so on
// standard error. A file that is not a database of ours is moved aside and a new one is
// started; so is one last updated after the check being written (the clock was set back),
// the new one carrying over what the old one held until then, counted as a failed write. A database
// that cannot be written is reported once per rule until it can be again and counted, and the
// rounds go on. The database of a rule that is gone is kept for `keepDeletedSeconds` after its last
// update, then removed, so that a rule added again within that time resumes its history.
//
// Only the monitor writes, on its round's thread, under its instance lock: two monitors
// never write the same databases.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "history_database.h"
#include "history_tiers.h"
#include "round_figures.h"

namespace zpe::monitor {

struct HistoryOptions {
    std::string dir = tools::kHistoryDir;
    std::vector<tools::HistoryTier> tiers;  // empty: the default tiers
    long keepDeletedSeconds = 7L * 86400;
};

class HistoryWriter {
  public:
    explicit HistoryWriter(HistoryOptions options);

    // Writes the round's checks. Never throws: what fails is reported and counted.
    void write(const RoundFigures& round);

    // Updates that failed since the monitor started, and the rules whose last one did.
    std::uint64_t failedWrites() const { return _failedWrites; }
    size_t failingRules() const { return _failing.size(); }

  private:
    struct Rule {
        tools::HistoryFile file;  // as last checked; its descriptor is closed between rounds
        double lastWritten = 0;
    };

    void writeRule(const RuleFigures& rule, const tools::HistoryLayout& layout, Rule& state);
    void setAside(const std::string& path, const std::string& rule, const std::string& problem);
    tools::HistoryFile setAsideFromTheFuture(const std::string& path, const RuleFigures& rule,
                                             tools::HistoryFile file,
                                             const tools::HistoryLayout& layout);
    static std::string asideName(const std::string& path);
    bool ensureDir();
    void removeDeleted(const std::set<std::string>& current, double now);

    HistoryOptions _options;
    std::map<std::string, Rule> _rules;
    std::set<std::string> _failing;
    std::uint64_t _failedWrites = 0;
    bool _dirReady = false;
    bool _dirFailing = false;
    double _nextSweep = 0;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HISTORY_WRITER_H
