// zantoperfevent history over a database written here, as the monitor writes it: the lines
// start at the rule's first data and end at its last written step, the header names the
// rule's threshold with its unit and its level, times are in UTC, spans are bounded, and a
// user other than root reads root's files but none that another user could have planted.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "history_database.h"
#include "history_tiers.h"
#include "rrdcached.h"
#include "rule_records.h"
#include "support/LocalUser.h"
#include "support/RunTool.h"

namespace {

using namespace zpe::tools;
using zpe::test::runTool;

const std::string kDir = kHistoryDir;

double now() {
    return std::floor(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string at(double seconds) {
    return "@" + std::to_string(static_cast<long long>(seconds));
}

class HistoryCommandTest : public ::testing::Test {
  protected:
    // A memory rule at 10 %, level 2, reached for its 4 minutes of checks every 5 s, the
    // last one 20 s ago, in a database of the default tiers created at its first check.
    void SetUp() override {
        ASSERT_EQ(system("rm -rf /var/lib/zanto /usr/zanto && mkdir -p /usr/zanto/etc "
                         "/var/lib/zanto/monitor/history"),
                  0);
        const auto added = runTool({"rules", "add", "--type", "system", "--resource", "memory",
                                    "--threshold", "10", "--level", "2"});
        ASSERT_EQ(added.status, 0) << added.err;
        const std::vector<ZANTOPERFEVENT_CONF_SETTING> rules = listRules();
        ASSERT_EQ(rules.size(), 1u);
        _rule = rules[0].name;
        _path = kDir + "/" + historyFileName(_rule);
        _last = now() - 20;
        _first = _last - 235;
        const HistoryLayout layout =
            historyLayout(parseHistoryTiers(kDefaultHistoryTiers, "tiers"), 5);
        std::string lines;
        size_t count = 0;
        for (double t = _first; t <= _last; t += 5, ++count) {
            lines += historyUpdateLine(_path, t, 42.0, true);
        }
        writeOut([&](RrdcachedConnection& rrdcached) {
            createHistoryDatabase(rrdcached, _path, layout, _first - 1);
            ASSERT_TRUE(rrdcached.batch(lines, count).empty());
        });
    }

    // Runs `write` on a daemon of the monitor's place, which writes its files out as it
    // stops: the tool then reads what is on disk, whoever runs it.
    template <typename Write>
    static void writeOut(Write write) {
        RrdcachedDaemon daemon(kDir, 300, true);
        daemon.start(60);
        RrdcachedConnection rrdcached(daemon.socketPath(), 60);
        write(rrdcached);
    }

    // The points that `history` prints as JSON with `args`.
    Json::Value points(std::vector<std::string> args) {
        args.insert(args.begin(), {"history", _rule, "--format", "json"});
        const auto printed = runTool(args);
        EXPECT_EQ(printed.status, 0) << printed.err;
        Json::Value document;
        EXPECT_TRUE(zpe::test::parseJson(printed.out, document)) << printed.out;
        return document["points"];
    }

    std::string _rule;
    std::string _path;
    double _first = 0;
    double _last = 0;
};

TEST_F(HistoryCommandTest, TheLinesStartAtTheDataAndEndAtItsLastWrittenStep) {
    const struct {
        std::vector<std::string> args;
        size_t maxPoints;
    } cases[] = {
        {{}, 48},                                 // the default 24 h, at the rule's 5 s
        {{"--since", "2h", "--step", "10m"}, 2},  // one step of 10 min, or two
        {{"--until", at(_first + 60)}, 12},       // its first minute
        {{"--since", "7d", "--step", "1h"}, 2},   // merged from the 1 min tier
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.args.empty() ? "default" : row.args[0] + " " + row.args[1]);
        const Json::Value printed = points(row.args);
        ASSERT_GE(printed.size(), 1u);
        EXPECT_LE(printed.size(), row.maxPoints);
        const double until = row.args.size() == 2 && row.args[0] == "--until" ? _first + 60 : now();
        for (const Json::Value& point : printed) {
            EXPECT_FALSE(point["value"].isNull()) << point;
            EXPECT_DOUBLE_EQ(point["value"].asDouble(), 42.0) << point;
            EXPECT_TRUE(point["reached"].asBool()) << point;
            EXPECT_LE(point["time"].asDouble(), std::min(until, _last)) << point;
        }
        EXPECT_GT(printed[0]["time"].asDouble(), _first - 5) << printed[0];
    }
}

TEST_F(HistoryCommandTest, TheTableNamesTheRuleAndGivesTimesInUtc) {
    const auto table = runTool({"history", _rule, "--since", "1h", "--step", "1m"});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string header = table.out.substr(0, table.out.find('\n'));
    EXPECT_EQ(
        header.rfind(_rule + " (system memory, threshold 10 %, level 2): every 1 min from ", 0), 0u)
        << table.out;
    EXPECT_EQ(header.back(), 'Z') << header;
    EXPECT_EQ(table.out.find("no value"), std::string::npos) << table.out;
    // Every line's time is in UTC, and a printed time is taken back as it is.
    const size_t line = table.out.find('\n', table.out.find("TIME")) + 1;
    const std::string time = table.out.substr(line, table.out.find(' ', line) - line);
    EXPECT_EQ(time.back(), 'Z') << table.out;
    const Json::Value from = points({"--since", time.substr(0, 19) + "Z"});
    ASSERT_GE(from.size(), 1u);
    EXPECT_GT(from[0]["time"].asDouble(), _first) << time;

    // A span without data says so.
    const auto empty =
        runTool({"history", _rule, "--since", at(_first - 7200), "--until", at(_first - 3600)});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.out.find(": nothing was written from "), std::string::npos) << empty.out;
    EXPECT_EQ(empty.out.find("TIME"), std::string::npos) << empty.out;
}

TEST_F(HistoryCommandTest, SpansBeyondTheBoundAreRefused) {
    const std::vector<std::string> refused[] = {
        {"--since", "@0", "--until", "@1e13"},
        {"--since", "@0"},
        {"--since", "401d"},
        {"--until", "@1e300"},
        {"--since", "9999-12-31 23:59", "--until", "@1e13"},
    };
    for (const std::vector<std::string>& args : refused) {
        std::vector<std::string> command = {"history", _rule};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = runTool(command);
        EXPECT_EQ(result.status, 2) << args[1] << ": " << result.err;
        EXPECT_NE(result.err.find("--"), std::string::npos) << result.err;
    }
    const auto wide = runTool({"history", _rule, "--since", "@0"});
    EXPECT_NE(wide.err.find("at most 400 days apart"), std::string::npos) << wide.err;
    // 400 days, the bound itself, is read.
    EXPECT_GE(points({"--since", "400d"}).size(), 1u);
}

TEST_F(HistoryCommandTest, AnotherUserReadsRootsFilesButNoneThatOthersCouldHavePlanted) {
    const zpe::test::LocalUser reader = zpe::test::localUser("zpe-reader");
    const zpe::test::LocalUser planter = zpe::test::localUser("zpe-planter");
    ASSERT_TRUE(reader.valid() && planter.valid());
    const auto asReader = [&] {
        return zpe::test::runProgram("/usr/sbin/runuser", {"-u", reader.name, "--", ZPE_CLI_PATH,
                                                           "history", _rule, "--format", "csv"});
    };
    const struct {
        uid_t owner;
        mode_t mode;
        const char* refusal;  // null: read
    } cases[] = {
        {0, 0644, nullptr},
        {reader.uid, 0644, nullptr},
        {planter.uid, 0644, "belongs to user "},
        {0, 0664, "is writable by other users"},
        {0, 0646, "is writable by other users"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.owner) + " " + std::to_string(row.mode));
        ASSERT_EQ(chown(_path.c_str(), row.owner, row.owner == 0 ? 0 : planter.gid), 0);
        ASSERT_EQ(chmod(_path.c_str(), row.mode), 0);
        const zpe::test::ToolResult result = asReader();
        if (row.refusal == nullptr) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find(",42,42,1,1\n"), std::string::npos) << result.out;
        } else {
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_NE(result.err.find(_path + " " + row.refusal), std::string::npos) << result.err;
        }
    }
}

// A database written while the clock ran ahead: the span up to now shows what lies in it,
// and the tool says that the rest lies after the clock.
TEST_F(HistoryCommandTest, ADatabaseAheadOfTheClockIsSaidToBe) {
    writeOut([&](RrdcachedConnection& rrdcached) {
        ASSERT_TRUE(
            rrdcached.batch(historyUpdateLine(_path, now() + 3600, 50.0, false), 1).empty());
    });
    const auto printed = runTool({"history", _rule, "--since", "1h", "--format", "csv"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(printed.out.find(",42,42,1,1\n"), std::string::npos) << printed.out;
    EXPECT_EQ(printed.out.find(",50,"), std::string::npos) << printed.out;
    EXPECT_NE(printed.err.find("the database of rule " + _rule + " was last updated at "),
              std::string::npos)
        << printed.err;
    EXPECT_NE(printed.err.find("after this machine's clock"), std::string::npos) << printed.err;
}

}  // namespace
