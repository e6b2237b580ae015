// The watcher's round driven directly: what it measures, and when it writes a mark.
#include <gtest/gtest.h>
#include <zantoperfevent/rule_reached.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "no_value.h"
#include "support/RunTool.h"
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

// A missing value whose cause stands is not asked of its getter again, whose library logs
// each time, until the cause may have changed: the iSCSI statistics file appears, the mount
// table changes, or the rules are loaded anew.
TEST_F(WatcherTest, AStandingCauseOfNoValueIsNotAskedAgainUntilItMayHaveChanged) {
    ZANTOPERFEVENT_CONF_SETTING lun = internalRule(6, 0, 50);
    lun.type = 2;
    std::snprintf(lun.service, sizeof(lun.service), "lun-a");
    std::snprintf(lun.name, sizeof(lun.name), "2_lun-a_6_0");
    ZANTOPERFEVENT_CONF_SETTING volume = internalRule(5, 0, 90);
    volume.type = 1;
    std::snprintf(volume.service, sizeof(volume.service), "/");
    std::snprintf(volume.name, sizeof(volume.name), "1_/_5_0");
    unlink(zpe::tools::kIscsiStatisticsPath);
    RuleWatcher watcher;
    watcher.setRules(std::vector<ZANTOPERFEVENT_CONF_SETTING>{lun, volume});
    const auto causes = [&] {
        std::vector<std::string> out;
        for (const zpe::monitor::RuleFigures& rule : watcher.report().rules) {
            out.push_back(rule.measurement.value
                              ? "value"
                              : zpe::tools::causeName(rule.measurement.reason.cause));
        }
        return out;
    };
    const auto calls = [] {
        return std::vector<int>{ZPlatCallCount("GetZantoiscsitopInfoStructs"),
                                ZPlatCallCount("ZANTOSpaceInfoEnum")};
    };
    watcher.runRound(true, true);
    ASSERT_EQ(causes(), (std::vector<std::string>{"no_iscsi_statistics", "no_block_device"}));
    const std::vector<int> first = calls();
    ASSERT_GT(first[0], 0);
    ASSERT_GT(first[1], 0);
    for (int round = 0; round < 3; ++round) {
        watcher.runRound(true, true);
    }
    EXPECT_EQ(calls(), first) << "a getter was asked again while its cause stood";
    EXPECT_EQ(causes(), (std::vector<std::string>{"no_iscsi_statistics", "no_block_device"}));

    // The statistics appear: the LUN is measured again, and has a value.
    ASSERT_EQ(system("mkdir -p /var/lib/zanto/iscsi"), 0);
    zpe::test::writeFile(zpe::tools::kIscsiStatisticsPath,
                         "lun-a\tiqn.2026-01.zanto:test\t250000\t750000\t300\t120\n");
    watcher.runRound(true, true);
    EXPECT_GT(calls()[0], first[0]);
    EXPECT_EQ(calls()[1], first[1]);
    EXPECT_EQ(causes(), (std::vector<std::string>{"value", "no_block_device"}));

    // A mount: the volume is asked again.
    ASSERT_EQ(system("mkdir -p /mnt/zpe-watcher && mount -t tmpfs none /mnt/zpe-watcher"), 0);
    watcher.runRound(true, true);
    EXPECT_GT(calls()[1], first[1]);
    const int afterMount = calls()[1];
    watcher.runRound(true, true);
    EXPECT_EQ(calls()[1], afterMount);
    ASSERT_EQ(system("umount /mnt/zpe-watcher"), 0);
    watcher.runRound(true, true);

    // Rules loaded anew.
    const int beforeLoad = calls()[1];
    watcher.setRules(std::vector<ZANTOPERFEVENT_CONF_SETTING>{lun, volume});
    watcher.runRound(true, true);
    EXPECT_GT(calls()[1], beforeLoad);
    unlink(zpe::tools::kIscsiStatisticsPath);
}

}  // namespace
