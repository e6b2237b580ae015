/*
 * Turns the text of a tier list into the archives of a round-robin database and derives figures
 * from them. Control runs in one direction: parseHistoryTiers checks the text, historyLayout fits
 * the tiers to the base step that historyBaseStep computes, and the remaining functions read
 * heartbeat, reach, file size and description from that layout. The functions share constants but
 * no changing state. Bad text leaves as a UsageError while it is parsed, so the later steps do
 * arithmetic without reporting errors.
 */
#include "history_tiers.h"

#include <rrd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "errors.h"
#include "history_file_check.h"

namespace zpe::tools {

namespace {

// 316,224,000 seconds, counting every year as a leap year. The product still fits a 32-bit long.
constexpr long kMaxDurationSeconds = 10L * 366 * 86400;
constexpr size_t kMaxTiers = 8;
// The two series of every database: the value and the reached mark.
constexpr std::uint64_t kSeriesPerDatabase = 2;

struct Unit {
    char suffix;
    long seconds;
    const char* name;
};
// Ordered from the largest unit to the smallest: formatDuration takes the first that divides its
// argument, so another order would turn "6 h" into "360 min".
constexpr Unit kUnits[] = {{'d', 86400, "d"}, {'h', 3600, "h"}, {'m', 60, "min"}, {'s', 1, "s"}};

}  // namespace

// Strips a known suffix and parses the rest as the count: "15m" gives 15 times 60, which is 900.
long parseDuration(std::string_view text, const std::string& what) {
    long multiplier = 1;
    std::string_view digits = text;
    if (!digits.empty()) {
        for (const Unit& unit : kUnits) {
            if (digits.back() == unit.suffix) {
                multiplier = unit.seconds;
                digits.remove_suffix(1);
                break;
            }
        }
    }
    long count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The end check refuses leftovers such as the ".5" of "1.5h", which from_chars would leave
    // unread. The limit is divided rather than the count multiplied, so a huge count cannot
    // overflow: for days the largest count is 316224000 / 86400 = 3660.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        count <= 0 || count > kMaxDurationSeconds / multiplier) {
        throw UsageError(what + ": '" + std::string(text) +
                         "' is not a duration (a whole number of s, m, h or d, at most 10 years)");
    }
    return count * multiplier;
}

// 7200 gives "2 h", but 90 gives "90 s" because 60 does not divide it. The last unit is one
// second, so the loop returns for any argument.
std::string formatDuration(long seconds) {
    for (const Unit& unit : kUnits) {
        if (seconds % unit.seconds == 0) {
            return std::to_string(seconds / unit.seconds) + " " + unit.name;
        }
    }
    return std::to_string(seconds) + " s";
}

std::vector<HistoryTier> parseHistoryTiers(std::string_view text, const std::string& what) {
    std::vector<HistoryTier> tiers;
    size_t start = 0;
    // With <= an empty text or a trailing comma still yields one empty item, which the colon check
    // rejects. After the last item, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            throw UsageError(what + ": '" + std::string(item) + "' is not STEP:SPAN");
        }
        HistoryTier tier;
        const std::string_view step = item.substr(0, colon);
        // 0 can stand for "check" because parseDuration refuses 0. It also passes the comparison
        // with the span below, since the rule's interval is not known here.
        tier.stepSeconds = step == "check" ? 0 : parseDuration(step, what);
        tier.spanSeconds = parseDuration(item.substr(colon + 1), what);
        if (tier.stepSeconds > tier.spanSeconds) {
            throw UsageError(what + ": '" + std::string(item) +
                             "' keeps a step longer than its span");
        }
        tiers.push_back(tier);
        if (tiers.size() > kMaxTiers) {
            throw UsageError(what + ": at most " + std::to_string(kMaxTiers) + " tiers");
        }
        start = comma + 1;
    }
    return tiers;
}

HistoryLayout historyLayout(const std::vector<HistoryTier>& tiers, long baseStep) {
    HistoryLayout layout;
    layout.baseStep = std::max(1L, baseStep);
    for (const HistoryTier& tier : tiers) {
        const long step = tier.stepSeconds == 0 ? layout.baseStep : tier.stepSeconds;
        // Rounds to the nearest multiple: with a base step of 7, a step of 60 gives 60 / 7 = 8.57,
        // so 9 base steps or 63 seconds. The lower bound catches steps that round to 0.
        const long pdpPerRow = std::max(
            1L, std::lround(static_cast<double>(step) / static_cast<double>(layout.baseStep)));
        const long rowStep = pdpPerRow * layout.baseStep;
        // A span shorter than the base step still keeps one row.
        const long rows = std::max(1L, (tier.spanSeconds + rowStep - 1) / rowStep);
        layout.archives.push_back({"AVERAGE", pdpPerRow, rows});
        if (pdpPerRow > 1) {
            layout.archives.push_back({"MAX", pdpPerRow, rows});
        }
    }
    return layout;
}

long historyBaseStep(int minCheck, double interval) {
    const double seconds = std::max(static_cast<double>(minCheck), interval);
    // lround takes halves away from zero, so an interval of 7.5 gives 8.
    return std::max(1L, std::lround(seconds));
}

long historyHeartbeat(const HistoryLayout& layout) {
    return 2 * layout.baseStep + 10;
}

long historyReach(const HistoryLayout& layout) {
    long reach = 0;
    for (const HistoryArchive& archive : layout.archives) {
        // Takes the maximum over all archives because parseHistoryTiers does not require the
        // longest span to come last.
        reach = std::max(reach, archive.pdpPerRow * layout.baseStep * archive.rows);
    }
    return reach;
}

std::uint64_t historyFileBytes(const HistoryLayout& layout) {
    const std::uint64_t series = kSeriesPerDatabase;
    std::uint64_t bytes = historyHeaderBytes(series, layout.archives.size());
    for (const HistoryArchive& archive : layout.archives) {
        bytes += static_cast<std::uint64_t>(archive.rows) * series * sizeof(rrd_value_t);
    }
    return bytes;
}

std::string describeHistoryLayout(const HistoryLayout& layout) {
    std::string text;
    for (const HistoryArchive& archive : layout.archives) {
        // A MAX archive repeats the step and rows of the AVERAGE before it, so skipping it loses
        // no tier. The text shows the rounded layout: "1m:7d" at a base step of 7 reads "63 s for
        // 7 d".
        if (archive.function != "AVERAGE") {
            continue;
        }
        const long step = archive.pdpPerRow * layout.baseStep;
        text += (text.empty() ? "" : ", ") + formatDuration(step) + " for " +
                formatDuration(step * archive.rows);
    }
    return text;
}

}  // namespace zpe::tools
