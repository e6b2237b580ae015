/*
 * Checks the arithmetic that turns Linux /proc text and pairs of counter readings into
 * whole-number load figures. The parsers take plain strings, so the tests feed them fixed text and
 * expect an empty result for malformed input. CPU load and disk utilisation come from the
 * difference between two readings, with rounding, wrapped counters and empty intervals covered by
 * tables. Only the last test samples the running machine, and it therefore checks types and ranges
 * instead of exact values.
 */
#include "figures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zpe::resource_monitor::CpuTimes;

TEST(FiguresTest, ParsesTheCpuLineOfProcStat) {
    // The last two columns, 90 and 10, are guest times, which Linux already includes in user and
    // nice; user is expected as it stands, at 100.
    const auto full = zpe::resource_monitor::parseProcStat(
        "cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user, 100u);
    EXPECT_EQ(full->nice, 20u);
    EXPECT_EQ(full->system, 30u);
    EXPECT_EQ(full->idle, 400u);
    EXPECT_EQ(full->iowait, 50u);
    EXPECT_EQ(full->irq, 6u);
    EXPECT_EQ(full->softirq, 7u);
    EXPECT_EQ(full->steal, 8u);

    // Four columns are the least that is accepted, and the absent ones read as zero. A line with
    // three is refused below.
    const auto old = zpe::resource_monitor::parseProcStat("cpu 1 2 3 4\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->idle, 4u);
    EXPECT_EQ(old->steal, 0u);

    // A per-core line such as cpu0 must not be taken for the total line.
    for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "cpu 1 x 3 4\n", "intr 1\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(zpe::resource_monitor::parseProcStat(bad));
    }
}

TEST(FiguresTest, CpuLoadSharesTheIntervalInWholePercents) {
    // The expected values are shares of the summed differences, where other is irq, softirq and
    // steal. In the first row the differences add up to 100, so user is 8 + 2 = 10, system 5 and
    // other 1 + 0 + 1 = 2. With three equal shares, each is 33.3: rounding down gives 99, and the
    // point left over goes to user, hence 34, 33 and 33. In the row with a falling counter, user
    // counts as 0 and system gets 10 of 20 ticks, or 50.
    struct Case {
        const char* what;
        CpuTimes before, after;
        int user, system, other;
    };
    // Fields: user, nice, system, idle, iowait, irq, softirq, steal.
    const Case cases[] = {
        {"plain shares", {0, 0, 0, 0, 0, 0, 0, 0}, {8, 2, 5, 80, 3, 1, 0, 1}, 10, 5, 2},
        {"nice counts as user, iowait as idle",
         {100, 100, 100, 100, 100, 100, 100, 100},
         {110, 120, 100, 130, 140, 100, 100, 100},
         30,
         0,
         0},
        {"thirds round to exactly 100 in all",
         {0, 0, 0, 0, 0, 0, 0, 0},
         {1, 0, 1, 1, 0, 1, 0, 0},
         25,
         25,
         25},
        {"largest remainders win", {0, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 2, 2, 0, 0, 0, 0}, 34, 33, 0},
        {"an empty interval", {5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 5, 5, 5, 5, 5, 5}, 0, 0, 0},
        {"counters that went down read as no time",
         {50, 0, 50, 50, 0, 0, 0, 0},
         {40, 0, 60, 60, 0, 0, 0, 0},
         0,
         50,
         0},
        {"all busy", {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 0, 1, 0, 0}, 34, 33, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zpe::resource_monitor::CpuLoad load =
            zpe::resource_monitor::cpuLoadBetween(c.before, c.after);
        EXPECT_EQ(load.user, c.user);
        EXPECT_EQ(load.system, c.system);
        EXPECT_EQ(load.other, c.other);
        // Idle time is the unreported remainder, so the three shares may add up to less than 100
        // but not more.
        EXPECT_LE(load.user + load.system + load.other, 100);
    }
}

TEST(FiguresTest, ParsesLoadAveragesInHundredths) {
    // Hundredths keep the two decimals of the text in an integer: 12.30 becomes 1230.
    const auto load = zpe::resource_monitor::parseLoadavg("0.52 1.05 12.30 2/238 6786\n");
    ASSERT_TRUE(load);
    EXPECT_EQ(load->one, 52);
    EXPECT_EQ(load->five, 105);
    EXPECT_EQ(load->fifteen, 1230);
    for (const char* bad : {"", "0.52 1.05\n", "a.52 1.05 1.00 1/1 1\n", "-1.00 0.00 0.00\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(zpe::resource_monitor::parseLoadavg(bad));
    }
}

TEST(FiguresTest, MemoryUsageFromTotalAndAvailable) {
    // (1000 - 370) / 1000 gives 63 percent; working from MemFree would give 99.
    EXPECT_EQ(zpe::resource_monitor::parseMemoryUsage(
                  "MemTotal:  1000 kB\nMemFree:  10 kB\nMemAvailable:  370 kB\n"),
              63);
    EXPECT_EQ(zpe::resource_monitor::parseMemoryUsage("MemTotal: 1000 kB\nMemAvailable: 1000 kB\n"),
              0);
    // 2 of 3 kB is 66.7 percent, so the result is rounded, not cut off.
    EXPECT_EQ(zpe::resource_monitor::parseMemoryUsage("MemTotal: 3 kB\nMemAvailable: 1 kB\n"), 67);
    // Without MemAvailable there is no result, even though MemFree is present. A total of zero
    // also gives none, as there is nothing to divide by.
    EXPECT_FALSE(zpe::resource_monitor::parseMemoryUsage("MemTotal: 1000 kB\nMemFree: 10 kB\n"));
    EXPECT_FALSE(zpe::resource_monitor::parseMemoryUsage("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));
}

TEST(FiguresTest, DiskstatsGiveTheIoTicksOfEachDevice) {
    // The figure wanted is the tenth number after the device name, 2020 for vda. A line with too
    // few numbers is left out, and so is a last line without a newline, even with all its columns,
    // because its final number may be incomplete.
    const auto ticks = zpe::resource_monitor::parseDiskstats(
        " 254       0 vda 9827 9429 1486858 3694 1785 4636 364952 1035 0 2020 5819 3737 173 "
        "101992 1059 151 29\n"
        "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
        "   8       0 short 1 2 3\n"
        " 253       0 dm-0 1 2 3 4 5 6 7 8 9 4294967295 11\n"
        " 253       1 cut 1 2 3 4 5 6 7 8 9 10 11");  // cut by the read bound
    EXPECT_EQ(ticks, (std::map<std::string, uint32_t>{
                         {"vda", 2020}, {"loop0", 0}, {"dm-0", 4294967295u}}));
}

TEST(FiguresTest, UtilisationIsTheBusyShareOfTheInterval) {
    struct Case {
        // Unsigned 32-bit subtraction carries across the wrap: from 4294967000 to 204 is 296 + 204
        // = 500 ms, half of the 1000 ms interval.
        uint32_t before, after;
        uint64_t elapsedMs;
        int expected;
    };
    // One row per interval: io_ticks before and after, its length, the utilisation.
    // clang-format off
    const Case cases[] = {
        {100, 600, 1000, 50},
        {0, 0, 1000, 0},
        {0, 1000, 1000, 100},
        {0, 1500, 1000, 100},          // more busy time than the interval: capped
        {0, 5, 1000, 1},               // rounded to the nearest percent
        {0, 4, 1000, 0},
        {4294967000u, 204, 1000, 50},  // the 32-bit counter wrapped
        {10, 20, 0, 0},                // an empty interval
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        EXPECT_EQ(zpe::resource_monitor::utilizationBetween(c.before, c.after, c.elapsedMs),
                  c.expected);
    }
}

TEST(FiguresTest, CurrentFiguresOfThisMachineAreIntegersInRange) {
    zpe::resource_monitor::FigureSampler sampler;
    // A sample is taken before the figures are asked for, and both steps must succeed on the
    // machine that runs the tests.
    ASSERT_TRUE(sampler.sample());
    Json::Value data;
    std::string reason;
    ASSERT_TRUE(sampler.currentFigures(data, reason)) << reason;
    const Json::Value& system = data["System"][0];
    for (const char* name : {"user_load", "system_load", "other_load"}) {
        SCOPED_TRACE(name);
        // A missing member reads as null, which is not an int, so this also catches an absent name
        // before asInt is called.
        ASSERT_TRUE(system[name].isInt());
        EXPECT_GE(system[name].asInt(), 0);
        EXPECT_LE(system[name].asInt(), 100);
    }
    // These have no upper limit here, since a load average is not a percentage and can exceed 100
    // hundredths.
    for (const char* name : {"1min_load", "5min_load", "15min_load"}) {
        EXPECT_TRUE(system[name].isInt()) << name;
    }
    ASSERT_TRUE(data["Memory"][0]["real_usage"].isInt());
    // The list must be present but may be empty, in which case the loop checks nothing.
    ASSERT_TRUE(data["SpaceIO"].isArray());
    for (const Json::Value& entry : data["SpaceIO"]) {
        EXPECT_TRUE(entry["device"].isString());
        ASSERT_TRUE(entry["utilization"].isInt());
        EXPECT_GE(entry["utilization"].asInt(), 0);
        EXPECT_LE(entry["utilization"].asInt(), 100);
    }
}

}  // namespace
