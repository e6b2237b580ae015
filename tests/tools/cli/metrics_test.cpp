// zantoperfevent metrics, end to end: one round over real rules and the real
// resource-monitoring daemon, printed in the exposition format that promtool accepts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ResourceMonitorDaemon.h"
#include "support/RunTool.h"

namespace {

using zpe::test::runProgram;
using zpe::test::runTool;

class MetricsCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        unlink("/usr/zanto/etc/zantoperfevent.conf");
    }
    void TearDown() override { runTool({"reached", "destroy"}); }

    static void addMemoryRule() {
        const auto added = runTool({"rules", "add", "--type", "system", "--resource", "memory",
                                    "--threshold", "1", "--max-retry", "1"});
        ASSERT_EQ(added.status, 0) << added.err;
    }
};

TEST_F(MetricsCommandTest, PrintsOneRoundThatPromtoolAccepts) {
    addMemoryRule();
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto metrics = runTool({"metrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    for (const char* line : {
             "\nzantoperfevent_system_memory_usage_ratio 0.",
             "\nzantoperfevent_system_memory_usage_ratio_available 1\n",
             "\nzantoperfevent_rule_threshold{rule=\"0__4_0\",kind=\"system\",object=\"\","
             "resource=\"memory\",level=\"0\"} 0.01\n",
             // Marked as `monitor --once` marks: memory is at or above 1 % at once.
             "\nzantoperfevent_rule_reached{rule=\"0__4_0\",kind=\"system\",object=\"\","
             "resource=\"memory\",level=\"0\"} 1\n",
             "\nzantoperfevent_resource_monitor_up 1\n",
         }) {
        EXPECT_NE(metrics.out.find(line), std::string::npos) << line << "\nin\n" << metrics.out;
    }
    if (access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    zpe::test::writeFile("/tmp/metrics.prom", metrics.out);
    const auto lint = runProgram("/bin/sh", {"-c", "promtool check metrics < /tmp/metrics.prom"});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
}

// Without the service the value is absent and its gauge says why; the exposition itself is
// still a success. Without rules there is nothing to expose.
TEST_F(MetricsCommandTest, AMissingServiceAndMissingRules) {
    const auto none = runTool({"metrics"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no enabled rules"), std::string::npos) << none.err;

    addMemoryRule();
    const auto metrics = runTool({"metrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(metrics.out.find("\nzantoperfevent_system_memory_usage_ratio "), std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("\nzantoperfevent_system_memory_usage_ratio_available 0\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("\nzantoperfevent_system_memory_usage_ratio_unavailable_reason{"
                               "reason=\"service_down\"} 1\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_NE(metrics.out.find("\nzantoperfevent_resource_monitor_up 0\n"), std::string::npos);
}

}  // namespace
