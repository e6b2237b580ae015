#ifndef ZPE_MONITOR_HISTORY_RING_H
#define ZPE_MONITOR_HISTORY_RING_H

// The last hour of every rule, kept by the monitor in memory for the page: a ring of a
// fixed number of points per rule, so that memory stays bounded however long it runs
// (kPointsPerRule × sizeof(HistoryPoint) per rule). A rule keeps its ring while it stays
// in the rounds, across a reload of the rule store; a rule that leaves the rounds loses
// it. Safe to use from several threads.

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "round_figures.h"

namespace zpe::monitor {

struct HistoryPoint {
    double time = 0;           // seconds since the epoch
    double value = 0;          // the rule's own unit; meaningless when hasValue is false
    std::uint16_t reason = 0;  // index into the interned reasons when there is no value
    bool hasValue = false;
    bool reached = false;
};

// docs/fleet.md states the history's memory from this size.
static_assert(sizeof(HistoryPoint) <= 24, "a history point takes at most 24 bytes");

class HistoryRing {
  public:
    // One hour of points at the monitor's default interval of 5 seconds.
    static constexpr size_t kPointsPerRule = 720;
    static constexpr double kSpanSeconds = 3600.0;

    // Adds a point for each rule that was measured since its last point, and forgets the
    // rules that the round no longer has.
    void record(const RoundFigures& round);

    // The rule's points of the hour before `now`, with its gaps and reached periods; nullopt
    // for a rule that the history does not know.
    std::optional<Json::Value> query(const std::string& rule, double now) const;

    // How many points the rule holds, 0 for an unknown rule.
    size_t size(const std::string& rule) const;

  private:
    struct Ring {
        std::vector<HistoryPoint> points;  // capacity kPointsPerRule, filled in a circle
        size_t next = 0;                   // where the next point goes
        double lastTime = 0;

        // Puts `point` in, over the oldest once the ring is full.
        void add(const HistoryPoint& point);
    };

    std::uint16_t internReason(const std::string& reason);

    // Reasons are few and repeat; a point carries an index. Beyond the cap, a new reason
    // reads as the first one, so that the table cannot grow without bound.
    static constexpr size_t kMaxReasons = 1024;

    mutable std::mutex _mutex;
    std::map<std::string, Ring> _rings;
    std::vector<std::string> _reasons{"no value"};
    std::map<std::string, std::uint16_t> _reasonIndex{{"no value", 0}};
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HISTORY_RING_H
