#ifndef ZPE_MONITOR_HISTORY_API_H
#define ZPE_MONITOR_HISTORY_API_H

// The answer of GET /api/v1/history?rule=NAME&from=T&to=T&step=S: the rule's samples of
// (from, to] from its database on disk (history_database.h), at the finest tier that
// covers the span, at most HistoryRing::kPointsPerRule of them, with the reasons for missing
// values that the in-memory ring (history.h) still holds for the last hour. T is in
// seconds since the epoch; S is a duration ("60", "1m"). Without from and to, the last
// hour; without step, the tier's own.
//
// {"name": ..., "from": ..., "to": ..., "step": 60, "span_seconds": 3600,
//  "points": [{"time": ..., "value": 1.5 or null, "max": 2 or null, "reached": false,
//              "reached_share": 0 or null, "reason": "..." where the ring knows why}],
//  "reached_periods": [{"from": ..., "to": ...}]}

#include <json/json.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history_ring.h"

namespace zpe::monitor {

struct HistoryQuery {
    std::string rule;
    double from = 0;
    double to = 0;
    long step = 0;  // 0: the tier's own
};

// A time argument of the API (from, to, since): a finite number of seconds since the
// epoch, the whole text read. Throws UsageError naming `what` otherwise.
double parseTimeArgument(const std::string& text, const char* what);

// The instant `seconds` after the epoch on the system clock, or nullopt when the clock
// cannot hold it: its 64-bit count of nanoseconds reaches only about 9.2e9 s either side of
// the epoch (1677 to 2262), and a time beyond would wrap round to another.
std::optional<std::chrono::system_clock::time_point> clockTimeOf(double seconds);

// The query's arguments checked; throws UsageError with the text of the 400 answer.
HistoryQuery parseHistoryQuery(const std::vector<std::pair<std::string, std::string>>& arguments,
                               double now);

// The answer, or nullopt for a rule that neither the ring nor the disk knows (404). `dir`
// is the history's folder, empty when the monitor keeps none on disk, and `socket` that of
// the rrdcached that reads it. A database that cannot be read, or an rrdcached that does
// not answer, leaves the answer to the ring.
std::optional<Json::Value> answerHistory(const HistoryQuery& query, const HistoryRing& ring,
                                         const std::string& dir, const std::string& socket);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HISTORY_API_H
