// The page's history, fed with rounds directly: one point per measurement, a bound that
// holds over many rounds, gaps with their reasons, reached periods, and rules that come
// and go with the rule store.

#include "history_ring.h"
#include "support/RuleModel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zpe::monitor::HistoryRing;
using zpe::monitor::RoundFigures;
using zpe::monitor::RuleFigures;

RuleFigures measured(const std::string& name, double time, std::optional<double> value,
                     bool reached = false, const std::string& reason = "") {
    RuleFigures rule;
    zpe::test::changeRule(rule, [&](zpe::monitor::RuleDescription& r) { r.name = name; });
    rule.checked = true;
    rule.measurement.time = zpe::test::epochTime(time);
    rule.measurement.value = value;
    rule.segmentState = reached;
    rule.measurement.reason.text = reason;
    return rule;
}

RoundFigures round(std::vector<RuleFigures> rules) {
    RoundFigures figures;
    figures.rules = std::move(rules);
    return figures;
}

constexpr double kStart = 1700000000;

TEST(HistoryTest, OnePointPerMeasurementAndABoundThatHolds) {
    HistoryRing history;
    // A round that did not measure the rule again adds nothing.
    history.record(round({measured("a", kStart, 1.0)}));
    history.record(round({measured("a", kStart, 1.0)}));
    EXPECT_EQ(history.size("a"), 1u);
    // Many fast rounds: one point each, up to the bound, then the oldest go.
    const size_t rounds = 3 * HistoryRing::kPointsPerRule;
    for (size_t i = 1; i <= rounds; ++i) {
        history.record(
            round({measured("a", kStart + 0.01 * static_cast<double>(i), static_cast<double>(i))}));
        ASSERT_EQ(history.size("a"), std::min(i + 1, HistoryRing::kPointsPerRule));
    }
    const Json::Value points = (*history.query("a", kStart + 60))["points"];
    ASSERT_EQ(points.size(), HistoryRing::kPointsPerRule);
    // Oldest first, and the newest is the last round's.
    EXPECT_EQ(points[0]["value"].asDouble(),
              static_cast<double>(rounds - HistoryRing::kPointsPerRule + 1));
    EXPECT_EQ(points[points.size() - 1]["value"].asDouble(), static_cast<double>(rounds));
    for (Json::ArrayIndex i = 1; i < points.size(); ++i) {
        ASSERT_LT(points[i - 1]["time"].asDouble(), points[i]["time"].asDouble());
    }
}

TEST(HistoryTest, GapsAndReachedPeriods) {
    HistoryRing history;
    const struct {
        std::optional<double> value;
        bool reached;
        const char* reason;
    } checks[] = {
        {10, false, ""},
        {90, true, ""},
        {95, true, ""},
        {std::nullopt, true, "the service does not answer"},  // a gap keeps the state
        {20, false, ""},
        {92, true, ""},
    };
    double time = kStart;
    for (const auto& check : checks) {
        history.record(round({measured("r", time, check.value, check.reached, check.reason)}));
        time += 5;
    }
    const Json::Value result = *history.query("r", time);
    const Json::Value& points = result["points"];
    ASSERT_EQ(points.size(), 6u);
    EXPECT_TRUE(points[3]["value"].isNull());
    EXPECT_EQ(points[3]["reason"].asString(), "the service does not answer");
    EXPECT_FALSE(points[2].isMember("reason"));
    // Reached from the second check until the fifth cleared it, and again at the last.
    const Json::Value& periods = result["reached_periods"];
    ASSERT_EQ(periods.size(), 2u) << result.toStyledString();
    EXPECT_EQ(periods[0]["from"].asDouble(), kStart + 5);
    EXPECT_EQ(periods[0]["to"].asDouble(), kStart + 20);
    EXPECT_EQ(periods[1]["from"].asDouble(), kStart + 25);
    EXPECT_EQ(periods[1]["to"].asDouble(), kStart + 25);
}

TEST(HistoryTest, OnlyTheLastHourAndOnlyTheRulesOfTheRound) {
    HistoryRing history;
    history.record(round({measured("old", kStart, 1.0), measured("kept", kStart, 1.0)}));
    history.record(
        round({measured("old", kStart + 4000, 2.0), measured("kept", kStart + 4000, 2.0)}));
    // Older than an hour: left out of the answer.
    EXPECT_EQ((*history.query("kept", kStart + 4000))["points"].size(), 1u);
    // A reload that keeps "kept" keeps its points; "old" left the rules and its ring goes.
    history.record(
        round({measured("kept", kStart + 4005, 3.0), measured("new", kStart + 4005, 1.0)}));
    EXPECT_EQ(history.size("kept"), 3u);
    EXPECT_EQ(history.size("new"), 1u);
    EXPECT_FALSE(history.query("old", kStart + 4005).has_value());
    EXPECT_FALSE(history.query("never", kStart).has_value());
    // A rule of the round that was not checked in it keeps its ring; one that left loses it.
    RuleFigures unchecked = measured("kept", kStart + 4010, 4.0);
    unchecked.checked = false;
    history.record(round({unchecked}));
    EXPECT_EQ(history.size("kept"), 3u);
    EXPECT_FALSE(history.query("new", kStart + 4010).has_value());
}

}  // namespace
