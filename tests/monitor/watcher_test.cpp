// The watcher's round driven directly: what it measures, and when it writes a mark.
#include <gtest/gtest.h>
#include <zantoperfevent/rule_reached.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "watcher.h"

namespace {

using zpe::monitor::RuleWatcher;

// An internal rule (root or tmp use) at `level`: read at once, with no service to ask.
ZANTOPERFEVENT_CONF_SETTING internalRule(int resource, int level, int threshold) {
    ZANTOPERFEVENT_CONF_SETTING rule{};
    rule.type = 4;
    rule.resource = resource;
    rule.level = level;
    rule.threshold = threshold;
    rule.max_retry = 1;
    rule.min_check = 0;
    rule.enable = 1;
    std::snprintf(rule.name, sizeof(rule.name), "4__%d_%d", resource, level);
    return rule;
}

constexpr int kRoot = 8;
constexpr int kTmp = 9;

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
        ZPlatFaultReset();
    }
    void TearDown() override {
        ZANTOPerfEventDeallocShm();
        ZPlatFaultReset();
    }

    static bool markOf(const char* rule) {
        bool reached = false;
        EXPECT_EQ(ZANTOPerfEventRuleReachedQuery(rule, &reached), 0);
        return reached;
    }
};

// The levels of one resource of one object are one measurement, which every rule on it shows.
TEST_F(WatcherTest, MeasuresEachResourceOfAnObjectOncePerRound) {
    RuleWatcher watcher;
    watcher.setRules(std::vector<ZANTOPERFEVENT_CONF_SETTING>{
        internalRule(kRoot, 0, 100), internalRule(kRoot, 1, 90), internalRule(kRoot, 2, 80),
        internalRule(kTmp, 0, 100)});
    ASSERT_TRUE(watcher.runRound(true, true));
    EXPECT_EQ(ZPlatCallCount("FSInfoGet"), 2);
    const zpe::monitor::RoundFigures report = watcher.report();
    ASSERT_EQ(report.rules.size(), 4u);
    for (const zpe::monitor::RuleFigures& rule : report.rules) {
        EXPECT_TRUE(rule.checked) << rule.rule->name;
        EXPECT_TRUE(rule.measurement.value.has_value()) << rule.rule->name;
    }
    EXPECT_EQ(report.rules[0].measurement.value, report.rules[2].measurement.value);
    EXPECT_EQ(report.rules[0].measurement.time, report.rules[1].measurement.time);
}

// A mark is written when the rule's state changes; one that another process cleared comes
// back when the watcher writes every mark again, within 60 rounds.
TEST_F(WatcherTest, WritesAMarkWhenItsStateChangesAndEveryMarkOnceInAWhile) {
    ZANTOPERFEVENT_CONF_SETTING rule = internalRule(kRoot, 0, 0);  // always reached
    RuleWatcher watcher;
    watcher.setRules(std::vector<ZANTOPERFEVENT_CONF_SETTING>{rule});
    ASSERT_TRUE(watcher.runRound(false, true));
    EXPECT_TRUE(markOf(rule.name));
    ASSERT_EQ(ZANTOPerfEventRuleReachedUpdate(rule.name, false), 0);  // another process
    ASSERT_TRUE(watcher.runRound(false, true));
    EXPECT_FALSE(markOf(rule.name)) << "the unchanged state was written again at once";
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(watcher.runRound(false, true));
    }
    EXPECT_TRUE(markOf(rule.name));
    EXPECT_TRUE(watcher.report().rules[0].marked);
}

}  // namespace
