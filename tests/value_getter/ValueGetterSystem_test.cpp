/*
 * Checks that ValueGetterSystem turns a monitoring service's JSON reply into one double, with -1
 * meaning no value. Most tests run against a scripted server: each sets up the server and a log
 * capture, builds a getter for one resource, calls GetValue() and compares both the figure and the
 * log lines. Failures come from faults armed by call name, from an absent server or from one that
 * stays silent. The last test asks a running daemon instead and holds the answers against
 * /proc/loadavg and plain percentage bounds.
 */
#include <zantoperfevent/ValueGetterSystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "support/FakeResourceMonitor.h"
#include "support/LogCapture.h"
#include "support/ResourceMonitorDaemon.h"

namespace {

using ZANTO_PERF_EVENT::ValueGetterSystem;
using ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TYPE;
using zpe::test::FakeResourceMonitor;
using zpe::test::LogCapture;

// These texts are compared with linesWithoutNumbers(), so the N keeps the expectations independent
// of the number in a message. One failure sets off the later ones: a failed transmit logs all
// three, a failed read the last two.
const std::string kTransmitFail = "ValueGetter:N Transmitor transmit fail.";
const std::string kGetReplyFail = "ValueGetter:N Transmitor get reply fail.";
const std::string kGetDataFail = "ValueGetter:N Transmitor get data fail.";

// Taking an int lets the tables hold values such as -1 and 11 and lets loops count through
// resources.
ZANTOPERFEVENT_RESOURCE_TYPE resource(int value) {
    return static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(value);
}

// The adjacent literals join into one JSON text. The figures differ so that a mix-up shows: 10 + 5
// + 2 gives 17 for the CPU, 150 / 100 gives 1.5 for the 1-minute load.
const char kFullReply[] = R"({"success":true,"data":{)"
                          R"("System":[{"user_load":10,"system_load":5,"other_load":2,)"
                          R"("1min_load":150,"5min_load":250,"15min_load":7}],)"
                          R"("Memory":[{"real_usage":63}],"SpaceIO":[]}})";

// An expected value of -1 means no value, while 0 is a genuine result. An empty log demands that
// nothing was logged.
struct ReplyCase {
    const char* what;
    std::string reply;
    int resource;
    double expected;
    std::vector<std::string> log;
};

class ValueGetterSystemTest : public ::testing::Test {
  protected:
    // Resetting on both sides keeps an armed fault from leaking between tests, even when an
    // assertion ends a test early.
    void SetUp() override { ZPlatFaultReset(); }
    void TearDown() override { ZPlatFaultReset(); }
};

TEST_F(ValueGetterSystemTest, PicksTheFigureOfItsResourceFromTheReply) {
    // Missing or null figures read as 0, but a wrong type or a figure beyond int gives -1 without
    // a log line. The success flag only decides the logging: figures are still used when it is
    // false. The sum must be formed in a type wider than int, as 2147483647 + 2147483647 + 2 is
    // 4294967296.
    const std::vector<ReplyCase> cases = {
        {"cpu adds user, system and other", kFullReply, 0, 17.0, {}},
        {"1-minute load in hundredths", kFullReply, 1, 1.5, {}},
        {"5-minute load in hundredths", kFullReply, 2, 2.5, {}},
        {"15-minute load in hundredths", kFullReply, 3, 0.07, {}},
        {"memory unscaled", kFullReply, 4, 63.0, {}},
        {"resources it does not measure", kFullReply, 7, -1.0, {}},
        {"negative resource", kFullReply, -1, -1.0, {}},
        {"beyond the last resource", kFullReply, 11, -1.0, {}},
        {"empty System reads as 0", R"({"success":true,"data":{"System":[]}})", 0, 0.0, {}},
        {"empty System, load", R"({"success":true,"data":{"System":[]}})", 3, 0.0, {}},
        {"missing figures read as 0",
         R"({"success":true,"data":{"System":[{"user_load":4}]}})",
         0,
         4.0,
         {}},
        {"missing Memory reads as 0", R"({"success":true,"data":{}})", 4, 0.0, {}},
        {"a null array reads as missing", R"({"success":true,"data":{"System":null}})", 3, 0.0, {}},
        {"a null figure reads as missing",
         R"({"success":true,"data":{"Memory":[{"real_usage":null}]}})",
         4,
         0.0,
         {}},
        {"figures beyond int do not overflow",
         R"({"success":true,"data":{"System":[{"user_load":2147483647,"system_load":2147483647,)"
         R"("other_load":2}]}})",
         0,
         4294967296.0,
         {}},
        {"success false still yields the figures",
         R"({"success":false,"data":{"Memory":[{"real_usage":40}]}})",
         4,
         40.0,
         {kGetDataFail}},
        {"no data is no value", R"({"success":true})", 0, -1.0, {kGetDataFail}},
        {"null data is no value", R"({"success":true,"data":null})", 4, -1.0, {}},
        {"a reply that is no object", R"([1,2])", 0, -1.0, {kGetDataFail}},
        {"success as text is not success",
         R"({"success":"yes","data":{"Memory":[{"real_usage":40}]}})",
         4,
         40.0,
         {kGetDataFail}},
        {"System as object", R"({"success":true,"data":{"System":{"user_load":3}}})", 0, -1.0, {}},
        {"a figure as text",
         R"({"success":true,"data":{"System":[{"1min_load":"150"}]}})",
         1,
         -1.0,
         {}},
        {"a figure as boolean",
         R"({"success":true,"data":{"Memory":[{"real_usage":true}]}})",
         4,
         -1.0,
         {}},
        {"a figure beyond int",
         R"({"success":true,"data":{"Memory":[{"real_usage":4294967296}]}})",
         4,
         -1.0,
         {}},
        {"a real figure is cut like an int",
         R"({"success":true,"data":{"Memory":[{"real_usage":63.9}]}})",
         4,
         63.0,
         {}},
        {"a record that is no object", R"({"success":true,"data":{"Memory":[5]}})", 4, -1.0, {}},
        {"data that is no object", R"({"success":true,"data":[1]})", 0, -1.0, {}},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each case keeps the request count below at exactly one.
        const auto server = FakeResourceMonitor::replying(c.reply);
        // Created before the getter, so that messages from its construction are captured too.
        LogCapture log;
        ValueGetterSystem getter("", resource(c.resource));
        EXPECT_DOUBLE_EQ(getter.GetValue(), c.expected);
        EXPECT_EQ(log.linesWithoutNumbers(), c.log);
        // The exchange takes place whatever the resource.
        ASSERT_EQ(server->requests().size(), 1u);
        // The size assertion above leaves the test on a mismatch, so index 0 exists here.
        EXPECT_EQ(server->requests()[0], R"({"request":"curr"})");
    }
}

TEST_F(ValueGetterSystemTest, FailedExchangesGiveNoValueAfterTheirLogLines) {
    struct FailureCase {
        const char* what;
        const char* failingCall;  // armed in the stand-in, or null
        bool serverRuns;
        std::vector<std::string> log;
    };
    const std::vector<FailureCase> cases = {
        {"transmit fails", "Transmit", true, {kTransmitFail, kGetReplyFail, kGetDataFail}},
        {"reading the reply fails", "GetDataJson", true, {kGetReplyFail, kGetDataFail}},
        {"no service runs", nullptr, false, {kTransmitFail, kGetReplyFail, kGetDataFail}},
    };
    for (const FailureCase& c : cases) {
        // Stays null when no service should run; nothing below dereferences it.
        const auto server = c.serverRuns ? FakeResourceMonitor::replying(kFullReply) : nullptr;
        // Each of these resources has a figure in kFullReply, so -1 can only come from the failed
        // exchange.
        for (const int r : {0, 1, 2, 3, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", resource " + std::to_string(r));
            // Must come before arming, and restarts the call count that is checked at the end of
            // each pass.
            ZPlatFaultReset();
            if (c.failingCall != nullptr) {
                ZPlatFaultSet(c.failingCall, 0, 1);
            }
            LogCapture log;
            ValueGetterSystem getter("", resource(r));
            // A failed exchange is no idle machine.
            EXPECT_DOUBLE_EQ(getter.GetValue(), -1.0);
            EXPECT_EQ(log.linesWithoutNumbers(), c.log);
            // The read is attempted once even after a failed transmit, which is why the reply
            // failure is logged there as well.
            EXPECT_EQ(ZPlatCallCount("GetDataJson"), 1);
        }
    }
}

// The request goes out, so no transmit failure is logged; only the wait for a reply fails. The
// test lasts as long as that wait.
TEST_F(ValueGetterSystemTest, SilentServiceRunsIntoTheTimeOut) {
    const auto server = FakeResourceMonitor::silent();
    LogCapture log;
    ValueGetterSystem getter("", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CPU);
    EXPECT_DOUBLE_EQ(getter.GetValue(), -1.0);
    EXPECT_EQ(log.linesWithoutNumbers(), (std::vector<std::string>{kGetReplyFail, kGetDataFail}));
}

// The real service, reading this machine's /proc.
class ValueGetterSystemLiveTest : public ::testing::Test {
  protected:
    // Index 0, 1 or 2 selects the 1, 5 or 15-minute average and is not range-checked. An
    // unreadable file yields 0.
    static double readLoadavg(int index) {
        std::ifstream in("/proc/loadavg");
        double figures[3] = {};
        in >> figures[0] >> figures[1] >> figures[2];
        return figures[index];
    }

    // As a fixture member it exists before the test body starts and outlives every getter in it.
    zpe::test::ResourceMonitorDaemon daemon;
};

TEST_F(ValueGetterSystemLiveTest, MeasuresThisMachine) {
    ASSERT_TRUE(daemon.ready());
    LogCapture log;
    ValueGetterSystem cpu("", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CPU);
    const double load = cpu.GetValue();
    // The lower bound also rules out the -1 of a failed exchange.
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 100.0);

    for (int r = 1; r <= 3; ++r) {
        SCOPED_TRACE(r);
        // The kernel refreshes the averages every 5 seconds: the figure lies between the
        // ones read just before and just after.
        const double before = readLoadavg(r - 1);
        const double value = ValueGetterSystem("", resource(r)).GetValue();
        const double after = readLoadavg(r - 1);
        // Load averages have two decimals, so half a hundredth absorbs rounding without admitting
        // a neighbouring figure: readings of 0.52 and 0.55 accept 0.515 to 0.555.
        EXPECT_GE(value, std::min(before, after) - 0.005);
        EXPECT_LE(value, std::max(before, after) + 0.005);
    }

    ValueGetterSystem memory("", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_MEMORY);
    const double usage = memory.GetValue();
    EXPECT_GE(usage, 0.0);
    EXPECT_LE(usage, 100.0);
    // The capture spans all five getters, so an empty log shows that none of them reported a
    // failure.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
