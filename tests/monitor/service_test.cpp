// The monitor as a service under long rounds: a resource-monitoring service that takes
// requests and never answers makes every round of system rules last at least the request
// channel's timeout. Signals sent meanwhile are served after the round under way, whatever
// thread the monitor runs besides its own (the listener's must never take them), however
// far the rounds overrun their interval; the watchdog is petted between any two rounds;
// and a round stays bounded however many rules ask the silent service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "monitor/MonitorProcess.h"
#include "monitor/NotifySocket.h"
#include "support/FakeResourceMonitor.h"
#include "support/RunTool.h"

namespace {

using zpe::test::FakeResourceMonitor;
using zpe::test::MonitorProcess;
using zpe::test::NotifySocket;

constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";

// Whether a child's status as waitpid gives it is a plain exit with status 0.
bool exitedCleanly(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MonitorServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        _service = FakeResourceMonitor::silent();
    }

    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        zpe::test::runTool({"reached", "destroy"});
    }

    // `count` enabled system rules, each checked on every round: the five resources of
    // the system at levels 0, 1, ... so that their section names differ.
    static void writeSystemRules(int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            const std::string resource = std::to_string(i % 5);
            const std::string level = std::to_string(i / 5);
            const std::string name = "0__" + resource + "_" + level;
            text += "[" + name + "]\n\tname=" + name +
                    "\n\tservice=\n\ttype=0\n\tresource=" + resource + "\n\tlevel=" + level +
                    "\n\tthreshold=1\n\tmax_retry=1\n\tmin_check=0\n\tenable=1\n\thash=\n";
        }
        zpe::test::writeFile(kRuleFile, text);
    }

    std::unique_ptr<FakeResourceMonitor> _service;
};

// Sends SIGHUP, then SIGTERM, while the first round waits on the silent service, and
// expects both served after it (after the watchdog's ping, with `watchdog`): the reload,
// then the stop with exit status 0. Returns the seconds from readiness to the stop.
double reloadAndStopDuringTheFirstRound(MonitorProcess& monitor, const NotifySocket& notify,
                                        bool watchdog) {
    EXPECT_EQ(notify.next(), "READY=1");
    const auto ready = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(monitor.pid(), SIGHUP), 0);
    EXPECT_EQ(kill(monitor.pid(), SIGTERM), 0);
    if (watchdog) {
        EXPECT_EQ(notify.next(30), "WATCHDOG=1") << "the watchdog was not petted";
    }
    EXPECT_EQ(notify.next(30), "RELOADING=1") << "SIGHUP was not served";
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 30)) << "SIGTERM was not served";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();
    const int status = monitor.stop(30);
    EXPECT_TRUE(exitedCleanly(status)) << "status " << status << "\n" << monitor.errors();
    return seconds;
}

// A signal that comes while a round is under way waits for its end in every thread; the
// listener's thread, started first, must not take it with its default action (SIGHUP and
// SIGTERM would end the monitor with 129 and 143, and a reload would lose the history).
TEST_F(MonitorServiceTest, SignalsDuringARoundReachTheMonitorAndNotTheListenersThread) {
    writeSystemRules(1);
    const NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    MonitorProcess monitor({"--interval", "0.2", "--listen", "127.0.0.1:0"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    reloadAndStopDuringTheFirstRound(monitor, notify, false);
}

// A round of many rules on a silent service lasts far longer than --interval 0.2. It is
// bounded by about one wait on the service, not one per batch of rules; once it ends, the
// watchdog is petted and the pending signals are served before any other round.
TEST_F(MonitorServiceTest, ServesTheWatchdogAndSignalsWhenARoundOverrunsItsInterval) {
    // Five times the monitor's 64 workers: five waits in a row if each rule waited.
    writeSystemRules(320);
    const NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    MonitorProcess monitor({"--interval", "0.2", "--listen", "127.0.0.1:0"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    // One wait is twice the channel's 3 s timeout (the value, then the diagnosis); five
    // would be 30 s, and a second round would double it.
    EXPECT_LT(reloadAndStopDuringTheFirstRound(monitor, notify, true), 18.0);
}

}  // namespace
