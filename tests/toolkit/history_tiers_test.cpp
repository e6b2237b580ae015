// The tiers of the history on disk: durations and tier lists as the option takes them,
// the archives that they become for a base step, and the exact size of the file that
// librrd then writes.

#include "history_tiers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "errors.h"
#include "history_database.h"
#include "rrdcached.h"

namespace {

using namespace zpe::tools;

TEST(HistoryTiersTest, DurationsAndTierLists) {
    const struct {
        const char* text;
        long seconds;  // 0: refused
    } durations[] = {{"90", 90},     {"90s", 90}, {"15m", 900}, {"6h", 21600},
                     {"7d", 604800}, {"0", 0},    {"-5m", 0},   {"5x", 0},
                     {"m", 0},       {"", 0},     {"1.5h", 0},  {"99999d", 0}};
    for (const auto& row : durations) {
        if (row.seconds > 0) {
            EXPECT_EQ(parseDuration(row.text, "--since"), row.seconds) << row.text;
        } else {
            EXPECT_THROW(parseDuration(row.text, "--since"), UsageError) << row.text;
        }
    }
    const std::vector<HistoryTier> tiers =
        parseHistoryTiers(kDefaultHistoryTiers, "--history-tiers");
    ASSERT_EQ(tiers.size(), 3u);
    EXPECT_EQ(tiers[0].stepSeconds, 0);  // the rule's own interval
    EXPECT_EQ(tiers[0].spanSeconds, 6 * 3600);
    EXPECT_EQ(tiers[2].stepSeconds, 900);
    EXPECT_EQ(tiers[2].spanSeconds, 90 * 86400);
    for (const char* bad : {"", "check", "1m:7d,", "2h:1h", "1m:7d;15m:90d", "x:1h",
                            "1s:1h,1s:1h,1s:1h,1s:1h,1s:1h,1s:1h,1s:1h,1s:1h,1s:1h"}) {
        try {
            parseHistoryTiers(bad, "--history-tiers");
            ADD_FAILURE() << "'" << bad << "' was taken";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--history-tiers: ", 0), 0u) << e.what();
        }
    }
}

TEST(HistoryTiersTest, LayoutFollowsTheRulesInterval) {
    const std::vector<HistoryTier> tiers = parseHistoryTiers(kDefaultHistoryTiers, "t");
    // At the default interval of 5 s: the first tier's rows are single steps and keep no
    // maximum; the others round their step to whole base steps.
    const HistoryLayout five = historyLayout(tiers, 5);
    const std::vector<HistoryArchive> expected = {{"AVERAGE", 1, 4320},
                                                  {"AVERAGE", 12, 10080},
                                                  {"MAX", 12, 10080},
                                                  {"AVERAGE", 180, 8640},
                                                  {"MAX", 180, 8640}};
    EXPECT_EQ(five.archives, expected);
    EXPECT_EQ(describeHistoryLayout(five), "5 s for 6 h, 1 min for 7 d, 15 min for 90 d");
    // A rule checked every 7 s: its minute is 8 steps (56 s), and the span is still covered.
    const HistoryLayout seven = historyLayout(tiers, 7);
    EXPECT_EQ(seven.archives[1].pdpPerRow, 9);
    EXPECT_GE(seven.archives[1].rows * 9 * 7, 7 * 86400);
    // A rule checked every 2 minutes: its 1-minute tier is one of its own steps.
    const HistoryLayout slow = historyLayout(tiers, 120);
    EXPECT_EQ(slow.archives[1].pdpPerRow, 1);
    EXPECT_EQ(historyBaseStep(0, 5.0), 5);
    EXPECT_EQ(historyBaseStep(60, 5.0), 60);
    EXPECT_EQ(historyBaseStep(0, 0.2), 1);
}

TEST(HistoryTiersTest, TheFileTakesExactlyWhatTheTiersSay) {
    mkdir("/var/lib/zanto", 0755);
    const std::string dir = "/var/lib/zanto/tiers-test";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    RrdcachedDaemon daemon(dir, 300);
    daemon.start(60);
    RrdcachedConnection rrdcached(daemon.socketPath(), 60);
    const struct {
        const char* tiers;
        long baseStep;
    } cases[] = {{kDefaultHistoryTiers, 5}, {kDefaultHistoryTiers, 60}, {"check:1m,2s:5m", 1}};
    for (const auto& row : cases) {
        const HistoryLayout layout = historyLayout(parseHistoryTiers(row.tiers, "t"), row.baseStep);
        const std::string path = dir + "/" + std::to_string(row.baseStep) + ".rrd";
        createHistoryDatabase(rrdcached, path, layout, 1700000000);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), historyFileBytes(layout))
            << row.tiers;
    }
    // The default's cost per rule at the default interval, as the documentation states it.
    EXPECT_EQ(historyFileBytes(historyLayout(parseHistoryTiers(kDefaultHistoryTiers, "t"), 5)),
              670208u);
}

}  // namespace
