/*
 * Keeps the latest measured points of each rule in memory, in one fixed-size ring per rule name.
 * record() adds a point for each new measurement and drops the rings of rules that have left the
 * rounds; query() copies a rule's recent points out as JSON, oldest first. Both hold the same
 * mutex, as they share the rings and the table of reason texts, in which points refer to a reason
 * by index.
 */
#include "history_ring.h"

#include <zantoutil/clock.h>

#include <set>
#include <string_view>

namespace zpe::monitor {

// Stores each distinct text once and returns its index. The caller must hold _mutex. Once
// kMaxReasons texts are held, known ones are still found but new ones get index 0. The limit must
// not exceed 65536, or the index would no longer fit its 16 bits.
std::uint16_t HistoryRing::internReason(const std::string& reason) {
    const auto found = _reasonIndex.find(reason);
    if (found != _reasonIndex.end()) {
        return found->second;
    }
    if (_reasons.size() >= kMaxReasons) {
        return 0;
    }
    const auto index = static_cast<std::uint16_t>(_reasons.size());
    _reasons.push_back(reason);
    _reasonIndex.emplace(reason, index);
    return index;
}

// While the ring fills, `next` runs along with its size; once full, it marks the oldest point,
// which is overwritten first. With room for 3, the fourth point replaces the first, and `next`
// moves to the second, now the oldest.
void HistoryRing::Ring::add(const HistoryPoint& point) {
    if (points.size() < kPointsPerRule) {
        if (points.capacity() < kPointsPerRule) {
            points.reserve(kPointsPerRule);
        }
        points.push_back(point);
    } else {
        points[next] = point;
    }
    next = (next + 1) % kPointsPerRule;
    lastTime = point.time;
}

void HistoryRing::record(const RoundFigures& round) {
    const std::lock_guard<std::mutex> lock(_mutex);
    // The rings of rules still in the rounds; when it falls short of the rings kept, some
    // rule left, and its ring goes.
    size_t kept = 0;
    for (const RuleFigures& rule : round.rules) {
        const std::string& name = rule.rule->name;
        auto found = _rings.find(name);
        if (found != _rings.end()) {
            // Counted before the checks below, so a rule that is in the round but was not measured
            // keeps its ring. The count relies on each name occurring once per round.
            ++kept;
        }
        const double measuredAt = epochSeconds(rule.measurement.time);
        if (!rule.checked || measuredAt <= 0) {
            continue;
        }
        if (found == _rings.end()) {
            found = _rings.emplace(name, Ring()).first;
            ++kept;
        }
        Ring& ring = found->second;
        // Keeps the times in a ring strictly increasing, which the oldest-first order of query()
        // rests on. A rule measured every 60 s in rounds 10 s apart thus gets one point a minute.
        if (measuredAt <= ring.lastTime) {
            continue;  // not measured again since its last point
        }
        const tools::Measurement& measurement = rule.measurement;
        HistoryPoint point;
        point.time = measuredAt;
        point.hasValue = measurement.value.has_value();
        // The 0.0 only fills the field; hasValue tells a missing value from a measured zero.
        point.value = measurement.value.value_or(0.0);
        point.reason = point.hasValue ? 0
                                      : internReason(measurement.reason.text.empty()
                                                         ? "no value"
                                                         : measurement.reason.text);
        point.reached = rule.segmentState.value_or(false);
        ring.add(point);
    }
    // With 3 rings, a round that holds 2 of their rules and one newly measured rule ends with 4
    // rings and a count of 3, so the sweep below runs.
    if (kept == _rings.size()) {
        return;
    }
    // The names as the round's descriptions hold them, which outlive this call.
    std::set<std::string_view> present;
    for (const RuleFigures& rule : round.rules) {
        present.insert(rule.rule->name);
    }
    for (auto it = _rings.begin(); it != _rings.end();) {
        it = present.count(it->first) != 0 ? std::next(it) : _rings.erase(it);
    }
}

std::optional<Json::Value> HistoryRing::query(const std::string& rule, double now) const {
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _rings.find(rule);
    if (found == _rings.end()) {
        return std::nullopt;
    }
    const Ring& ring = found->second;
    Json::Value result(Json::objectValue);
    result["name"] = rule;
    result["span_seconds"] = kSpanSeconds;
    Json::Value& points = result["points"] = Json::Value(Json::arrayValue);
    Json::Value& periods = result["reached_periods"] = Json::Value(Json::arrayValue);
    // Oldest first: a full ring starts at `next`.
    const size_t count = ring.points.size();
    // A full ring of 4 with `next` at 1 is read in the order 1, 2, 3, 0.
    const size_t first = count < kPointsPerRule ? 0 : ring.next;
    Json::Value* open = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const HistoryPoint& point = ring.points[(first + i) % count];
        // Drops only what is older than the span; points later than `now` stay in, and
        // answerFromRing() cuts them off.
        if (point.time < now - kSpanSeconds) {
            continue;
        }
        Json::Value entry(Json::objectValue);
        entry["time"] = point.time;
        entry["value"] = point.hasValue ? Json::Value(point.value) : Json::Value();
        if (!point.hasValue) {
            entry["reason"] = _reasons[point.reason];
        }
        entry["reached"] = point.reached;
        points.append(entry);
        // A reached period runs from its first reached point to the first point after it
        // that is not reached, or to the last point while it lasts.
        if (point.reached) {
            // Points reached at 10 and 20 but not at 30 give a period from 10 to 30; a single
            // reached point that is also the last gives one with equal ends.
            if (open == nullptr) {
                Json::Value period(Json::objectValue);
                period["from"] = point.time;
                period["to"] = point.time;
                open = &periods.append(period);
            } else {
                (*open)["to"] = point.time;
            }
        } else if (open != nullptr) {
            (*open)["to"] = point.time;
            open = nullptr;
        }
    }
    return result;
}

size_t HistoryRing::size(const std::string& rule) const {
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _rings.find(rule);
    // Counts the stored points, including those too old for query() to return.
    return found == _rings.end() ? 0 : found->second.points.size();
}

}  // namespace zpe::monitor
