#ifndef ZPE_TOOLS_HISTORY_TIERS_H
#define ZPE_TOOLS_HISTORY_TIERS_H

// The tiers of a rule's history on disk: each keeps points of one step for one span, as
// the average and the maximum of what was measured within each step. The default keeps
//
//   the rule's own check interval for 6 hours,
//   1 minute for 7 days,
//   15 minutes for 90 days,
//
// and `--history-tiers` replaces it with a list "STEP:SPAN,...", where STEP is "check"
// (the rule's interval) or a duration and SPAN a duration ("check:6h,1m:7d,15m:90d").
// The tiers are laid out as round-robin archives of fixed size for one base step (the
// rule's interval in whole seconds), so a database never grows once created.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zpe::tools {

struct HistoryTier {
    long stepSeconds = 0;  // 0: the rule's own check interval
    long spanSeconds = 0;
};

inline constexpr const char* kDefaultHistoryTiers = "check:6h,1m:7d,15m:90d";

// A duration: a whole number followed by s, m, h or d ("90s", "15m", "6h", "7d"); a bare
// number is seconds. Greater than 0 and at most 10 years. Throws UsageError naming `what`.
long parseDuration(std::string_view text, const std::string& what);
// "15 s", "1 min", "6 h", "7 d": the largest unit that divides it.
std::string formatDuration(long seconds);

// Parses "STEP:SPAN,..." (1 to 8 tiers, each step at most its span). Throws UsageError.
std::vector<HistoryTier> parseHistoryTiers(std::string_view text, const std::string& what);

// One archive of a database: a consolidation over `pdpPerRow` base steps, kept for `rows`.
struct HistoryArchive {
    std::string function;  // "AVERAGE" or "MAX"
    long pdpPerRow = 1;
    long rows = 0;
    bool operator==(const HistoryArchive& other) const {
        return function == other.function && pdpPerRow == other.pdpPerRow && rows == other.rows;
    }
};

// The archives of a database whose base step is `baseStep` seconds. A tier's step becomes
// the nearest whole number of base steps (at least one), and its rows cover at least its
// span. A tier whose row is a single base step keeps only its AVERAGE: the maximum of one
// point is that point, and the reader takes it from there.
struct HistoryLayout {
    long baseStep = 1;
    std::vector<HistoryArchive> archives;
    bool operator==(const HistoryLayout& other) const {
        return baseStep == other.baseStep && archives == other.archives;
    }
    bool operator!=(const HistoryLayout& other) const { return !(*this == other); }
};
HistoryLayout historyLayout(const std::vector<HistoryTier>& tiers, long baseStep);

// The base step of a rule checked every `minCheck` seconds by a monitor whose rounds come
// every `interval` seconds: a check waits for the round after it is due, so the rule is
// checked at the slower of the two, in whole seconds and at least 1.
long historyBaseStep(int minCheck, double interval);

// How long a series may go without an update before the steps between are unknown: a
// round may come late behind slow measurements, but a stopped monitor leaves a gap.
long historyHeartbeat(const HistoryLayout& layout);

// How far back the longest archive of `layout` reaches, in seconds.
long historyReach(const HistoryLayout& layout);

// The exact size of the file of `layout`: its header and 8 bytes per series and row.
std::uint64_t historyFileBytes(const HistoryLayout& layout);

// "5 s for 6 h, 1 min for 7 d, 15 min for 90 d": the steps and spans that `layout` keeps.
std::string describeHistoryLayout(const HistoryLayout& layout);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_HISTORY_TIERS_H
