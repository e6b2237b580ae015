/*
 * Answers a query for one rule's history from two sources. parseHistoryQuery() turns the raw
 * arguments into a checked span, throwing UsageError on bad input, and answerHistory() then asks
 * the in-memory ring and, when there is a folder, the database through rrdcached. When the disk
 * yields a series, it supplies the points and the ring only adds reasons for missing values;
 * otherwise the ring's own points are the answer.
 */
#include "history_api.h"

#include <charconv>
#include <cmath>
#include <map>

#include "errors.h"
#include "history_database.h"
#include "history_tiers.h"
#include "rrdcached.h"

namespace zpe::monitor {

namespace {

// How long a reader waits for rrdcached, which writes the rule's pending updates first.
constexpr double kReadTimeoutSeconds = 5;

// The longest rule name taken.
constexpr size_t kMaxRuleName = 4096;

// The last whole second that the system clock holds.
constexpr double kLatestClockSeconds = 9223372036.0;

// A time of a span: from the epoch on, within the clock's range.
double parseSpanTime(const std::string& text, const char* what) {
    // Narrows what parseTimeArgument accepts: "-1" and "1e10" are both finite numbers, but the
    // first lies before the epoch and the second beyond the clock's range.
    const double value = parseTimeArgument(text, what);
    if (value < 0 || !clockTimeOf(value)) {
        throw tools::UsageError(std::string(what) + ": '" + text +
                                "' is not a time from 0 to 9223372036 seconds since the epoch");
    }
    return value;
}

// A missing number becomes a JSON null, so its key stays in the point.
Json::Value optionalNumber(const std::optional<double>& value) {
    return value ? Json::Value(*value) : Json::Value();
}

// The reasons of the ring's points without a value, by time.
std::map<double, std::string> ringReasons(const Json::Value& ring) {
    std::map<double, std::string> reasons;
    for (const Json::Value& point : ring["points"]) {
        if (point["value"].isNull() && point["reason"].isString()) {
            reasons.emplace(point["time"].asDouble(), point["reason"].asString());
        }
    }
    return reasons;
}

// Each sample stands for the step that ends at its time, so with a step of 60 the sample at 600
// covers (540, 600]. The ring is optional and only explains samples without a value.
Json::Value answerFromDisk(const tools::HistorySeries& series,
                           const std::optional<Json::Value>& ring) {
    const std::map<double, std::string> reasons =
        ring ? ringReasons(*ring) : std::map<double, std::string>();
    Json::Value answer(Json::objectValue);
    answer["step"] = static_cast<Json::Int64>(series.step);
    Json::Value& points = answer["points"] = Json::Value(Json::arrayValue);
    Json::Value& periods = answer["reached_periods"] = Json::Value(Json::arrayValue);
    // Points at the period being extended, or is null between periods. A period is appended only
    // while this is null, so it refers to the last element for as long as it is used.
    Json::Value* open = nullptr;
    const auto step = static_cast<double>(series.step);
    for (const tools::HistorySample& sample : series.samples) {
        Json::Value point(Json::objectValue);
        point["time"] = sample.time;
        point["value"] = optionalNumber(sample.value);
        point["max"] = optionalNumber(sample.maximum);
        point["reached"] = sample.reachedAtAll;
        point["reached_share"] = optionalNumber(sample.reachedShare);
        if (!sample.value) {
            // The last reason given within the step, while the ring still holds it.
            auto found = reasons.upper_bound(sample.time);
            // upper_bound gives the first reason after the sample, so the one before it is the
            // latest at or before the sample's time. With a step of 60 and a sample at 600, a
            // reason from 570 is taken, but one from 540 belongs to the step before. The test
            // against begin() covers an empty map and reasons that all come later.
            if (found != reasons.begin() && std::prev(found)->first > sample.time - step) {
                point["reason"] = std::prev(found)->second;
            }
        }
        points.append(point);
        // A reached period covers the whole steps in which the rule was reached at all.
        if (sample.reachedAtAll) {
            if (open == nullptr) {
                Json::Value period(Json::objectValue);
                // With a step of 60, samples reached at 120 and 180 but not at 240 give one period
                // from 60 to 180.
                period["from"] = sample.time - step;
                open = &periods.append(period);
            }
            (*open)["to"] = sample.time;
        } else {
            open = nullptr;
        }
    }
    return answer;
}

// The ring's points within (from, to], when there is no database to answer from.
Json::Value answerFromRing(const HistoryQuery& query, const Json::Value& ring) {
    Json::Value answer(Json::objectValue);
    // A step of 0 tells that the points stand at their own measuring times; the query's step is
    // not applied here, and these points carry no max or reached_share.
    answer["step"] = 0;
    Json::Value& points = answer["points"] = Json::Value(Json::arrayValue);
    for (const Json::Value& point : ring["points"]) {
        const double time = point["time"].asDouble();
        if (time > query.from && time <= query.to) {
            points.append(point);
        }
    }
    Json::Value& periods = answer["reached_periods"] = Json::Value(Json::arrayValue);
    for (const Json::Value& period : ring["reached_periods"]) {
        // Keeps a period that overlaps the span and leaves its ends uncut: for a span from 100 to
        // 200, a period from 50 to 150 stays as it is, while one ending at exactly 100 is dropped.
        if (period["to"].asDouble() > query.from && period["from"].asDouble() <= query.to) {
            periods.append(period);
        }
    }
    return answer;
}

}  // namespace

double parseTimeArgument(const std::string& text, const char* what) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12x". The isfinite check is needed because
    // from_chars also reads "inf" and "nan" as numbers.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        throw tools::UsageError(std::string(what) + ": '" + text +
                                "' is not a time in seconds since the epoch");
    }
    return value;
}

std::optional<std::chrono::system_clock::time_point> clockTimeOf(double seconds) {
    // Written as a negated comparison so that NaN, for which every comparison is false, gives
    // nullopt too. The check must precede the cast, which cannot represent larger values.
    if (!(std::abs(seconds) <= kLatestClockSeconds)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

HistoryQuery parseHistoryQuery(const std::vector<std::pair<std::string, std::string>>& arguments,
                               double now) {
    std::map<std::string, std::string> given;
    for (const auto& [key, value] : arguments) {
        if (key != "rule" && key != "from" && key != "to" && key != "step") {
            throw tools::UsageError("unknown query argument '" + key +
                                    "'; expected rule, from, to and step");
        }
        // emplace leaves an existing key alone and returns false, so a repeated argument is
        // refused instead of one of the two being picked silently.
        if (!given.emplace(key, value).second) {
            throw tools::UsageError("query argument " + key + " given twice");
        }
    }
    HistoryQuery query;
    // The lookup creates an empty entry when rule is absent, so a missing and an empty name fail
    // the same check.
    query.rule = given["rule"];
    if (query.rule.empty() || query.rule.size() > kMaxRuleName) {
        throw tools::UsageError("expected rule=NAME, a rule's name of 1 to 4096 bytes");
    }
    // Asks count() and not for an empty text, so that "to=" is an error and not the default. Given
    // only to, the span is the ring's length before it; given only from, it runs until now.
    query.to = given.count("to") != 0 ? parseSpanTime(given["to"], "to") : now;
    query.from = given.count("from") != 0 ? parseSpanTime(given["from"], "from")
                                          : query.to - HistoryRing::kSpanSeconds;
    // Checked after the defaults are in, so a from later than now without a to is refused here as
    // well.
    if (query.from >= query.to || query.to - query.from > tools::kMaxHistorySpanSeconds) {
        throw tools::UsageError("from must come before to, at most 400 days before it");
    }
    if (given.count("step") != 0) {
        query.step = tools::parseDuration(given["step"], "step");
    }
    return query;
}

std::optional<Json::Value> answerHistory(const HistoryQuery& query, const HistoryRing& ring,
                                         const std::string& dir, const std::string& socket) {
    // Passing the query's end as the ring's `now` makes the ring reach back from there. The result
    // is a copy, so the ring's lock is not held while rrdcached is waited for.
    const std::optional<Json::Value> recent = ring.query(query.rule, query.to);
    std::optional<tools::HistorySeries> series;
    if (!dir.empty()) {
        try {
            // If connecting or reading throws one of the caught errors, series stays empty and the
            // choice below falls to the ring.
            tools::RrdcachedConnection rrdcached(socket, kReadTimeoutSeconds);
            series = tools::readHistory(rrdcached, dir, query.rule, query.from, query.to,
                                        query.step, HistoryRing::kPointsPerRule);
        } catch (const tools::Failure&) {
            // The writer moves such a file aside at its next round; the ring answers meanwhile.
        } catch (const tools::RrdcachedUnreachable&) {
            // The writer reports a daemon that does not answer; the ring answers meanwhile.
        }
    }
    if (!series && !recent) {
        return std::nullopt;
    }
    // At least one source is set here, so `recent` can be dereferenced when there is no series.
    Json::Value answer = series ? answerFromDisk(*series, recent) : answerFromRing(query, *recent);
    answer["name"] = query.rule;
    answer["from"] = query.from;
    answer["to"] = query.to;
    answer["span_seconds"] = query.to - query.from;
    return answer;
}

}  // namespace zpe::monitor
