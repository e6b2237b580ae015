// The history's answers: the query's checks, and a real monitor run, stopped and run again
// over real rules and the real resource-monitoring daemon, whose history the API and the
// tool then both show across the two runs.

#include "history_api.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "monitor/MonitorProcess.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/RunTool.h"

namespace {

using zpe::test::httpGet;
using zpe::test::MonitorProcess;
using zpe::test::runTool;

// Seconds since the epoch with a fraction, the same scale as the "time" of the history's points,
// so that the windows measured here can be compared with them directly.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(HistoryQueryTest, MalformedQueriesAreRefused) {
    using Arguments = std::vector<std::pair<std::string, std::string>>;
    const double now = 1800000000;
    // A rule alone is enough: the range ends at the given now and starts an hour earlier, here
    // 1799996400 to 1800000000, and a step of 0 means that none was asked for. Passing now in
    // keeps these values exact.
    const zpe::monitor::HistoryQuery plain = zpe::monitor::parseHistoryQuery({{"rule", "r"}}, now);
    EXPECT_EQ(plain.to, now);
    EXPECT_EQ(plain.from, now - 3600);
    EXPECT_EQ(plain.step, 0);
    const zpe::monitor::HistoryQuery full = zpe::monitor::parseHistoryQuery(
        {{"rule", "r"}, {"from", "1700000000.5"}, {"to", "1700086400"}, {"step", "1m"}}, now);
    // The fraction is kept. One half has an exact binary form, so comparing with EXPECT_EQ is
    // sound here.
    EXPECT_EQ(full.from, 1700000000.5);
    EXPECT_EQ(full.to, 1700086400);
    EXPECT_EQ(full.step, 60);
    // The last second that the clock's 64-bit nanoseconds hold is a time like any other.
    const zpe::monitor::HistoryQuery last = zpe::monitor::parseHistoryQuery(
        {{"rule", "r"}, {"from", "9223372035"}, {"to", "9223372036"}}, now);
    // 2^63 - 1 nanoseconds are about 9223372036.85 seconds, so this second still fits and
    // 9223372037, refused below, does not. The end also lies after now and is not cut back to it.
    EXPECT_EQ(last.to, 9223372036);
    // The two rows beyond the clock have from before to and a short range (1 second, and about
    // 10000 seconds), so neither the order nor the 400 days can be what refuses them.
    const Arguments refused[] = {
        {},
        {{"rule", ""}},
        {{"rule", std::string(5000, 'x')}},
        {{"rule", "r"}, {"rule", "s"}},
        {{"rule", "r"}, {"since", "1"}},
        {{"rule", "r"}, {"from", "yesterday"}},
        {{"rule", "r"}, {"from", "1e400"}},
        {{"rule", "r"}, {"from", "nan"}},
        {{"rule", "r"}, {"from", "-5"}},
        // Beyond the clock, where a time would wrap round to another.
        {{"rule", "r"}, {"from", "9223372036"}, {"to", "9223372037"}},
        {{"rule", "r"}, {"from", "1e19"}, {"to", "1.000000000000001e19"}},
        {{"rule", "r"}, {"from", "100"}, {"to", "100"}},
        {{"rule", "r"}, {"from", "200"}, {"to", "100"}},
        {{"rule", "r"}, {"from", "0"}, {"to", "1700000000"}},  // beyond 400 days
        {{"rule", "r"}, {"step", "0"}},
        {{"rule", "r"}, {"step", "1.5"}},
    };
    for (const Arguments& arguments : refused) {
        // The last pair names the failing row. The empty row is tested first because back() on an
        // empty vector is undefined, and the cut to 20 characters keeps the 5000-character rule
        // out of the message.
        EXPECT_THROW(zpe::monitor::parseHistoryQuery(arguments, now), zpe::tools::UsageError)
            << (arguments.empty()
                    ? ""
                    : arguments.back().first + "=" + arguments.back().second.substr(0, 20));
    }
}

// Gives each test the same two rules, one that has a value and is reached and one that never has a
// value, beside a running daemon.
class HistoryRunsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        // Rules left in the configuration would add to the two below, and the tests count on
        // exactly two.
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        // Memory at or above 1 % is always reached, a volume that is not there has no value.
        for (const std::vector<std::string>& rule :
             {std::vector<std::string>{"--type", "system", "--resource", "memory", "--threshold",
                                       "1", "--max-retry", "1", "--min-check", "0"},
              std::vector<std::string>{"--type", "volume", "--service", "/volume9", "--resource",
                                       "cpu", "--threshold", "50", "--min-check", "0"}}) {
            std::vector<std::string> args = {"rules", "add"};
            args.insert(args.end(), rule.begin(), rule.end());
            const auto added = runTool(args);
            // A fatal failure in SetUp keeps the test's body from running, so no test starts with
            // a rule missing.
            ASSERT_EQ(added.status, 0) << added.err;
        }
    }
    void TearDown() override { runTool({"reached", "destroy"}); }

    // As a member it is constructed before SetUp and destroyed after TearDown, so it outlives
    // every monitor that a test starts.
    zpe::test::ResourceMonitorDaemon _daemon;
};

// The names of the rules that the monitor watches: the reached one first.
std::vector<std::string> ruleNames(int port) {
    // Polls for about 5 seconds (100 times 50 ms) until the API answers 200. Callers also use this
    // as their wait for a monitor that has just started.
    for (int i = 0; i < 100 && httpGet(port, "/api/v1/rules").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Json::Value rules;
    EXPECT_TRUE(zpe::test::parseJson(httpGet(port, "/api/v1/rules").body, rules));
    std::vector<std::string> names;
    for (const Json::Value& rule : rules["rules"]) {
        const std::string name =
            rule.isMember("name") ? rule["name"].asString() : rule["rule"].asString();
        // rfind with position 0 matches only at the start of the name. A name such as "0__4_0"
        // goes to the front whatever the order of the answer, which is what lets the caller take
        // rules[0] as the reached rule.
        names.insert(name.rfind("0_", 0) == 0 ? names.begin() : names.end(), name);
    }
    return names;
}

// How many of the points lie within [from, to], and how many of those have a value.
struct Count {
    int points = 0;
    int values = 0;
};
// Both ends are inclusive, and a point whose value is null counts as a point only. Equal counts
// therefore mean that no value is missing, but they are also equal for an empty window, so the
// callers ask for at least one value too.
Count countWithin(const Json::Value& points, double from, double to) {
    Count count;
    for (const Json::Value& point : points) {
        const double time = point["time"].asDouble();
        if (time >= from && time <= to) {
            ++count.points;
            count.values += point["value"].isNull() ? 0 : 1;
        }
    }
    return count;
}

TEST_F(HistoryRunsTest, TheApiAndTheToolShowBothRuns) {
    ASSERT_TRUE(_daemon.ready());
    const std::vector<std::string> options = {"--listen", "127.0.0.1:0",     "--interval",
                                              "0.2",      "--history-tiers", "check:10m,5s:1h"};
    double firstFrom = 0;
    double firstTo = 0;
    std::vector<std::string> rules;
    {
        MonitorProcess monitor(options);
        ASSERT_GT(monitor.port(), 0) << monitor.errors();
        rules = ruleNames(monitor.port());
        ASSERT_EQ(rules.size(), 2u);
        // Taken once the API has answered, so the window does not include the monitor's start.
        firstFrom = wallNow();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        firstTo = wallNow();
    }
    const std::string& reachedRule = rules[0];
    const std::string& missingRule = rules[1];
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The first monitor went out of scope with the block above, so this is a new process that
    // knows the first run only from what was kept on disk.
    MonitorProcess monitor(options);
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    // Called only for its wait; the names are known from the first run.
    ruleNames(monitor.port());
    const double secondFrom = wallNow();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The newest second is left out, as its point may not be complete yet. With the second skipped
    // at the start, 3 seconds of running leave a window 1 second wide, enough for one point at a
    // step of 1.
    const double secondTo = wallNow() - 1;

    // Cut to whole seconds and moved 2 back, so the query starts before the first run:
    // 1700000010.7 gives 1700000008. Without a "to" it reaches up to now.
    const std::string from = std::to_string(static_cast<long>(firstFrom) - 2);
    Json::Value answer;
    const zpe::test::HttpReply reply =
        httpGet(monitor.port(),
                "/api/v1/history?rule=" + zpe::test::urlEncode(reachedRule) + "&from=" + from);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(zpe::test::parseJson(reply.body, answer));
    EXPECT_EQ(answer["step"].asInt(), 1);  // the finest tier, at the rule's interval
    const Count first = countWithin(answer["points"], firstFrom + 1, firstTo);
    const Count second = countWithin(answer["points"], secondFrom + 1, secondTo);
    EXPECT_GE(first.values, 1) << "the first run is lost: " << reply.body;
    EXPECT_EQ(first.values, first.points) << reply.body;
    EXPECT_GE(second.values, 1) << reply.body;
    EXPECT_EQ(second.values, second.points) << reply.body;
    ASSERT_EQ(answer["reached_periods"].size(), 1u)
        << reply.body;  // the stop was shorter than a gap
    // The one period began in the first run, so the restart neither split it nor moved its start.
    EXPECT_LE(answer["reached_periods"][0]["from"].asDouble(), firstFrom + 1);

    // The rule without a value: unknown on disk, never 0, with the reason that the ring holds.
    Json::Value missing;
    ASSERT_TRUE(zpe::test::parseJson(
        httpGet(monitor.port(),
                "/api/v1/history?rule=" + zpe::test::urlEncode(missingRule) + "&from=" + from)
            .body,
        missing));
    EXPECT_EQ(countWithin(missing["points"], firstFrom, secondTo).values, 0);
    bool reasoned = false;
    for (const Json::Value& point : missing["points"]) {
        // Only points of the second run count: the reasons come from the ring of the monitor that
        // answers, which started with that run.
        reasoned =
            reasoned || (point["time"].asDouble() > secondFrom && point["reason"].isString());
    }
    EXPECT_TRUE(reasoned) << missing;

    // The tool reads the same databases, the monitor running or not: while it runs, through
    // its rrdcached, which holds the latest values and has written none of them yet.
    const auto whileRunning =
        runTool({"history", reachedRule, "--since", "@" + from, "--format", "json"});
    ASSERT_EQ(whileRunning.status, 0) << whileRunning.err;
    Json::Value printedWhileRunning;
    ASSERT_TRUE(zpe::test::parseJson(whileRunning.out, printedWhileRunning)) << whileRunning.out;
    EXPECT_GE(countWithin(printedWhileRunning["points"], secondFrom + 1, secondTo).values, 1)
        << whileRunning.out;
    // From here on the tool has no monitor to ask. The second run's values, held back until now,
    // must have reached the disk by the stop for the last count below to find them.
    monitor.stop();
    const auto tool = runTool({"history", reachedRule, "--since", "@" + from, "--format", "json"});
    ASSERT_EQ(tool.status, 0) << tool.err;
    Json::Value printed;
    ASSERT_TRUE(zpe::test::parseJson(tool.out, printed)) << tool.out;
    EXPECT_GE(countWithin(printed["points"], firstFrom + 1, firstTo).values, 1) << tool.out;
    EXPECT_GE(countWithin(printed["points"], secondFrom + 1, secondTo).values, 1) << tool.out;
    const auto csv =
        runTool({"history", reachedRule, "--since", "1h", "--step", "5s", "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("time,value,max,reached,reached_share\n", 0), 0u) << csv.out;
    const auto table = runTool({"history", reachedRule, "--since", "10m"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("TIME"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("yes"), std::string::npos) << table.out;
    // A well-formed command about an unknown rule exits with 1, a malformed one with 2. Since 1h
    // until 2h is malformed because both count back from now: at 10:00 it would run from 9:00 to
    // 8:00.
    const struct {
        std::vector<std::string> args;
        int status;
    } refused[] = {
        {{"history", "no-such-rule"}, 1},
        {{"history"}, 2},
        {{"history", reachedRule, "--since", "tomorrow"}, 2},
        {{"history", reachedRule, "--since", "1h", "--until", "2h"}, 2},
        {{"history", reachedRule, "--format", "xml"}, 2},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(runTool(row.args).status, row.status) << row.args.back();
    }
}

// On a file system with no room for a database, the monitor goes on: it serves its rounds,
// says so once per rule and counts every update that failed.
TEST_F(HistoryRunsTest, AFullFileSystemIsReportedAndTheMonitorGoesOn) {
    ASSERT_TRUE(_daemon.ready());
    ASSERT_EQ(system("mkdir -p /var/lib/zanto/monitor/history"), 0);
    // The small tmpfs hides the real directory, and must be in place before the monitor starts.
    // Mounting needs privileges, so the test is skipped where it is refused.
    if (mount("tmpfs", "/var/lib/zanto/monitor/history", "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    {
        MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.2"});
        ASSERT_GT(monitor.port(), 0) << monitor.errors();
        double failures = 0;
        std::string metrics;
        // Waits up to about 10 seconds. Six failures over two rules mean that at least one rule
        // failed three times or more, which gives a repeated message the chance to show up.
        for (int i = 0; i < 100 && failures < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            metrics = httpGet(monitor.port(), "/metrics").body;
            // The leading newline ties the match to the start of a line, past the HELP and TYPE
            // lines that also hold the name, and the trailing space puts the number right after
            // it.
            const std::string name = "\nzantoperfevent_history_write_failures_total ";
            const size_t at = metrics.find(name);
            failures = at == std::string::npos ? 0 : std::stod(metrics.substr(at + name.size()));
        }
        EXPECT_GE(failures, 6) << metrics;
        EXPECT_NE(metrics.find("\nzantoperfevent_history_failing_rules 2\n"), std::string::npos)
            << metrics;
        EXPECT_TRUE(monitor.running());
        EXPECT_EQ(httpGet(monitor.port(), "/api/v1/rules").status, 200);
        const std::string errors = monitor.errors();
        for (const std::string& rule : ruleNames(monitor.port())) {
            const std::string line = "history of rule " + rule + ": cannot create ";
            const size_t first = errors.find(line);
            EXPECT_NE(first, std::string::npos) << errors;
            // Looks for a second copy after the first. When there was no first, npos + 1 wraps to
            // 0 and the search just finds nothing again, so only the check above fails.
            EXPECT_EQ(errors.find(line, first + 1), std::string::npos) << "said twice: " << errors;
        }
    }
    // Comes after the block that holds the monitor, because a file system with files still open on
    // it cannot be unmounted.
    umount("/var/lib/zanto/monitor/history");
}

}  // namespace
