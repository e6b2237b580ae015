// The deliveries: --notify-exec runs the program with no shell, the event in its
// environment and on its standard input, none of the monitor's descriptors, and ends what
// it started; it is killed when it runs too long, at most 4 run at once, and what it says
// is quoted and bounded. A failure is logged and retried from the outbox, which a
// restarted monitor takes up, and only an answer that can never succeed is final. A
// monitor killed at any step of a round notifies the round's events after its restart.

#include "delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "measure.h"
#include "monitor/AlertServers.h"
#include "support/FdCapture.h"
#include "support/RunTool.h"
#include "support/ScratchMount.h"
#include "utc_time.h"

namespace {

using zpe::monitor::DeliveryPauses;
using zpe::monitor::Event;
using zpe::monitor::EventType;
using zpe::monitor::ExecReceiver;
using zpe::test::readFile;
using zpe::test::waitFor;
using zpe::test::writeFile;

constexpr const char* kWork = "/tmp/delivery";
constexpr const char* kOutboxes = "/var/lib/zanto/zantoperfevent/outbox";
// Today's pauses, shortened: a test waits fractions of a second for a retry.
constexpr DeliveryPauses kShortPauses{0.05, 0.2, 30, 10};

Event event(int level) {
    Event e;
    e.type = EventType::Reached;
    e.time = std::chrono::system_clock::now();
    e.since = e.time;
    e.appliance = "appl1";
    e.rule = "3_a\"b\n{{ x }}_0_" + std::to_string(level);
    e.kind = "service";
    e.object = "a\"b\n{{ x }}";
    e.resource = "cpu";
    e.level = level;
    e.value = 62.5;
    e.threshold = 50;
    e.unit = "%";
    e.description = "it's $(reboot) `id`";
    return e;
}

std::string program(const std::string& name, const std::string& body) {
    const std::string path = std::string(kWork) + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

class DeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zpe::test::runProgram("/bin/rm", {"-rf", kWork, kOutboxes});
        mkdir(kWork, 0755);
    }
};

// The environment and the JSON carry hostile text as it is: nothing is run by a shell.
TEST_F(DeliveryTest, TheEventInTheEnvironmentAndOnStandardInput) {
    const std::string hook = program(
        "hook", "env > /tmp/delivery/env.$ZPE_LEVEL\ncat > /tmp/delivery/stdin.$ZPE_LEVEL\n");
    ExecReceiver receiver(hook);
    std::string error;
    const std::vector<bool> done = receiver.deliver(
        {zpe::monitor::eventToJson(event(1)), zpe::monitor::eventToJson(event(2))}, error);
    EXPECT_EQ(done, (std::vector<bool>{true, true})) << error;
    const std::string env = readFile("/tmp/delivery/env.1");
    for (const char* line :
         {"ZPE_EVENT=reached\n", "ZPE_RULE=3_a\"b\n{{ x }}_0_1\n", "ZPE_LEVEL=1\n",
          "ZPE_APPLIANCE=appl1\n", "ZPE_DESCRIPTION=it's $(reboot) `id`\n", "ZPE_UNIT=%\n",
          "ZPE_THRESHOLD=50\n", "ZPE_VALUE=62.5\n", "PATH=/usr/local/sbin:"}) {
        EXPECT_NE(env.find(line), std::string::npos) << line << "\nin\n" << env;
    }
    Json::Value parsed;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string in = readFile("/tmp/delivery/stdin.2");
    ASSERT_TRUE(reader->parse(in.data(), in.data() + in.size(), &parsed, nullptr)) << in;
    EXPECT_EQ(parsed["rule"].asString(), "3_a\"b\n{{ x }}_0_2");
    EXPECT_EQ(parsed["description"].asString(), "it's $(reboot) `id`");
    EXPECT_THROW(ExecReceiver("relative/hook"), zpe::tools::UsageError);
    EXPECT_THROW(ExecReceiver("/tmp/delivery"), zpe::tools::UsageError);
}

// An alert is the same whether it is made from the event (a resend of a standing rule) or
// from its outbox entry: Alertmanager tells alerts apart by their labels.
TEST_F(DeliveryTest, AnAlertIsTheSameFromAnEventAndFromItsOutboxEntry) {
    zpe::monitor::AlertmanagerReceiver receiver("http://127.0.0.1:9", 30);
    Event reached = event(2);
    reached.object += "\xff";
    reached.rule = "3_" + reached.object + "_0_2";
    const auto now = std::chrono::system_clock::now();
    const Json::Value direct = receiver.alertOf(reached, now);
    const Json::Value stored =
        receiver.alertOf(*zpe::monitor::eventFromJson(zpe::monitor::eventToJson(reached)), now);
    EXPECT_EQ(direct, stored);
    EXPECT_EQ(direct["labels"]["object"].asString(), "a\"b\n{{ x }}\\xff");
    EXPECT_EQ(direct["labels"]["alertname"].asString(), "ZantoPerfEventServiceCpu");
    EXPECT_EQ(direct["labels"]["severity"].asString(), "critical");
    EXPECT_EQ(direct["annotations"]["summary"].asString(),
              "appl1: service a\"b\\x0a{{ x }}\\x5cxff: cpu (rule 3_a\"b\\x0a{{ x }}\\x5cxff_0_2) "
              "reached: 62.5 %, at or above 50 %");
    // A standing alert ends four resend periods ahead; a cleared one when it cleared.
    EXPECT_EQ(direct["endsAt"].asString(),
              zpe::tools::formatUtcTime(now + std::chrono::seconds(120)));
    Event cleared = reached;
    cleared.type = EventType::Cleared;
    cleared.since = reached.time - std::chrono::seconds(60);
    const Json::Value resolved = receiver.alertOf(cleared, now);
    EXPECT_EQ(resolved["endsAt"].asString(), zpe::tools::formatUtcTime(cleared.time));
    EXPECT_EQ(resolved["startsAt"].asString(), zpe::tools::formatUtcTime(cleared.since));
}

// A program that hangs is killed at its time limit, with what it started; the others of
// the batch finish. At most 4 run at once.
TEST_F(DeliveryTest, AHangingProgramIsKilledAndFourRunAtOnce) {
    EXPECT_EQ(DeliveryPauses{}.execTimeoutSeconds, 10.0);
    EXPECT_EQ(ExecReceiver::kMaxRunning, 4);
    const std::string hook = program("hang",
                                     "if [ \"$ZPE_LEVEL\" = 0 ]; then sleep 60 & echo $! > "
                                     "/tmp/delivery/child; wait; fi\nexit 0\n");
    ExecReceiver receiver(hook, 1.0);
    std::vector<Json::Value> batch;
    for (int level = 0; level < 4; ++level) {
        batch.push_back(zpe::monitor::eventToJson(event(level)));
    }
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<bool> done = receiver.deliver(batch, error);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(done, (std::vector<bool>{false, true, true, true}));
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(error.find("ran longer than 1 s and was killed"), std::string::npos) << error;
    // The program's own child went with it.
    const std::string child = readFile("/tmp/delivery/child");
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(waitFor([&] { return kill(std::stoi(child), 0) != 0; }, 5)) << child;

    // Eight events through a delivery: never more than four programs at once.
    const std::string counted =
        program("count",
                "mkdir /tmp/delivery/run.$ZPE_LEVEL\nls -d /tmp/delivery/run.* | wc -l >> "
                "/tmp/delivery/counts\nsleep 0.3\nrmdir /tmp/delivery/run.$ZPE_LEVEL\n");
    zpe::monitor::Delivery delivery(std::make_unique<ExecReceiver>(counted),
                                    zpe::monitor::outboxDirFor(kOutboxes, "count"), {});
    std::vector<Event> events;
    for (int level = 0; level < 8; ++level) {
        events.push_back(event(level));
    }
    delivery.offer(events, {});
    EXPECT_TRUE(delivery.drain(20));
    const std::string counts = readFile("/tmp/delivery/counts");
    EXPECT_EQ(std::count(counts.begin(), counts.end(), '\n'), 8) << counts;
    for (char c = '5'; c <= '9'; ++c) {
        EXPECT_EQ(counts.find(c), std::string::npos) << counts;
    }
}

// A program that fails is logged and run again after a pause; events wait in the outbox
// meanwhile, and a new delivery on the same outbox (a restarted monitor) takes
// them up.
TEST_F(DeliveryTest, AFailureIsLoggedAndRetriedFromTheOutboxInOrder) {
    const std::string hook = program(
        "flaky", "[ -e /tmp/delivery/fail ] && exit 3\necho $ZPE_LEVEL >> /tmp/delivery/got\n");
    writeFile("/tmp/delivery/fail", "");
    const std::string dir = zpe::monitor::outboxDirFor(kOutboxes, "flaky");
    const zpe::test::FdCapture err(STDERR_FILENO);
    {
        zpe::monitor::Delivery delivery(std::make_unique<ExecReceiver>(hook), dir, {},
                                        kShortPauses);
        delivery.offer({event(1), event(2)}, {});
        EXPECT_TRUE(waitFor(
            [&] { return err.text().find("exited with status 3") != std::string::npos; }, 10))
            << err.text();
        EXPECT_FALSE(delivery.drain(0.5));
        delivery.offer({event(3)}, {});
        EXPECT_EQ(delivery.outbox().size(), 3u);
    }
    EXPECT_NE(err.text().find("notify-exec " + hook + ": " + hook +
                              " exited with status 3; trying again in 0.05 s"),
              std::string::npos)
        << err.text();
    unlink("/tmp/delivery/fail");
    zpe::monitor::Delivery restarted(std::make_unique<ExecReceiver>(hook), dir, {});
    restarted.offer({event(4)}, {});
    EXPECT_TRUE(restarted.drain(20));
    // Each once; the programs of one batch run at once, so they may end in any order.
    std::string got = readFile("/tmp/delivery/got");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "\n\n\n\n1234");
}

// What a program could keep or leave: a descriptor that the monitor opened without
// O_CLOEXEC (as librrd opens its databases), a child and a child in a session of its own
// that outlive it, and endless text with escape sequences on its standard error.
TEST_F(DeliveryTest, AProgramKeepsNoDescriptorNoProcessAndNoFloodOfTheMonitors) {
    const char* database = "/tmp/delivery/history.rrd";
    writeFile(database, "");
    const int open = ::open(database, O_RDONLY);  // no O_CLOEXEC, on purpose
    ASSERT_GE(open, 0);
    const std::string hook =
        program("leaky",
                "ls -l /proc/$$/fd > /tmp/delivery/fds\n"
                "sleep 60 & echo $! > /tmp/delivery/child\n"
                "setsid sh -c 'echo $$ > /tmp/delivery/session; exec sleep 60' &\n"
                "while [ ! -s /tmp/delivery/session ]; do sleep 0.01; done\n"
                "printf '\\033[2Jzantoperfevent monitor: forged\\n' >&2\n"
                "head -c 8388608 /dev/zero >&2\n");
    ExecReceiver receiver(hook);
    const zpe::test::FdCapture err(STDERR_FILENO);
    std::string error;
    EXPECT_EQ(receiver.deliver({zpe::monitor::eventToJson(event(1))}, error),
              std::vector<bool>{true})
        << error;
    close(open);
    const std::string fds = readFile("/tmp/delivery/fds");
    EXPECT_EQ(fds.find(database), std::string::npos) << fds;
    for (const char* pidFile : {"/tmp/delivery/child", "/tmp/delivery/session"}) {
        const std::string pid = readFile(pidFile);
        ASSERT_FALSE(pid.empty()) << pidFile;
        EXPECT_TRUE(waitFor([&] { return kill(std::stoi(pid), 0) != 0; }, 5)) << pidFile;
    }
    const std::string log = err.text();
    EXPECT_NE(log.find("notify-exec " + hook +
                       " said: \\x1b[2Jzantoperfevent monitor: forged\\n\\x00\\x00"),
              std::string::npos)
        << log.substr(0, 300);
    const size_t said = std::string("\x1b[2Jzantoperfevent monitor: forged\n").size();
    EXPECT_NE(log.find("... (" + std::to_string(8388608 + said - ExecReceiver::kQuotedOutputBytes) +
                       " more bytes)\n"),
              std::string::npos)
        << log.substr(log.size() > 300 ? log.size() - 300 : 0);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_LT(log.size(), 4 * ExecReceiver::kQuotedOutputBytes + 1024);
}

// Alertmanager's answers: a timeout, a limit or a server's trouble passes, and the alerts
// are sent again until they are taken; only an answer about the alerts themselves is
// final. What it says is quoted in the log: it cannot forge a line nor reach a terminal.
TEST_F(DeliveryTest, OnlyAnAnswerThatCanNeverSucceedIsFinal) {
    using Answer = zpe::test::Recorder::Answer;
    const std::string forged = "oops\nzantoperfevent monitor: forged \x1b[2J";
    const struct {
        const char* what;
        std::vector<Answer> answers;
        int events;
        size_t posts;  // until the outbox is empty
        const char* logged;
    } cases[] = {
        {"transient",
         {{408, ""}, {429, ""}, {503, ""}, {500, forged}},
         1,
         5,
         "HTTP 500: oops\\nzantoperfevent monitor: forged \\x1b[2J; trying again in"},
        {"bad alerts",
         {{400, "bad alerts"}},
         1,
         1,
         "refused 1 alerts for good: HTTP 400: bad alerts"},
        {"unprocessable", {{422, ""}}, 1, 1, "refused 1 alerts for good: HTTP 422"},
        // A batch refused for one of its alerts: each is sent again on its own.
        {"one bad alert of two",
         {{400, "bad"}, {200, ""}, {400, "bad"}},
         2,
         3,
         "refused 1 alerts for good: HTTP 400: bad"},
    };
    for (const auto& c : cases) {
        zpe::test::runProgram("/bin/rm", {"-rf", kOutboxes});
        zpe::test::Recorder alertmanager;
        alertmanager.answerNext(c.answers);
        const zpe::test::FdCapture err(STDERR_FILENO);
        {
            zpe::monitor::Delivery delivery(
                std::make_unique<zpe::monitor::AlertmanagerReceiver>(alertmanager.url(), 30),
                zpe::monitor::outboxDirFor(kOutboxes, "am"), {}, kShortPauses);
            std::vector<Event> cleared;
            for (int level = 1; level <= c.events; ++level) {
                cleared.push_back(event(level));
                cleared.back().type = EventType::Cleared;
            }
            delivery.offer(cleared, {});
            EXPECT_TRUE(delivery.drain(20)) << c.what;
        }
        const std::vector<zpe::test::Recorder::Request> posts = alertmanager.requests();
        EXPECT_EQ(posts.size(), c.posts) << c.what;
        // The post that was taken holds the first alert alone.
        if (c.events > 1 && posts.size() == c.posts) {
            EXPECT_EQ(posts[1].body.size(), 1u) << c.what;
            EXPECT_EQ(posts[1].body[0]["labels"]["level"].asString(), "1") << c.what;
        }
        const std::string log = err.text();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << c.what;
    }
}

// Through the monitor: a program that hangs is killed at its time limit, and the event is
// run again after the pause and delivered.
TEST_F(DeliveryTest, TheMonitorKillsAHangingProgramAtItsLimitAndRetries) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    const auto added =
        zpe::test::runTool({"rules", "add", "--type", "internal", "--resource", "root",
                            "--threshold", "0", "--max-retry", "1", "--min-check", "0"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The first run hangs; the next one delivers.
    const std::string hook = program("once-hanging",
                                     "if [ ! -e /tmp/delivery/hung ]; then : > /tmp/delivery/hung; "
                                     "sleep 60; fi\necho \"$ZPE_EVENT $ZPE_RULE\" >> "
                                     "/tmp/delivery/got\n");
    setenv("ZPE_TEST_DELIVERY_PAUSES", "0.05,0.2,30,1", 1);
    zpe::test::MonitorProcess monitor(
        {"--listen", "127.0.0.1:0", "--interval", "0.5", "--notify-exec", hook});
    unsetenv("ZPE_TEST_DELIVERY_PAUSES");
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    ASSERT_TRUE(waitFor([] { return access("/tmp/delivery/hung", F_OK) == 0; }, 10));
    const auto hung = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        waitFor([&] { return monitor.errors().find("was killed") != std::string::npos; }, 20));
    const double killedAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hung).count();
    EXPECT_GE(killedAfter, 0.9);
    EXPECT_NE(monitor.errors().find(hook + " ran longer than 1 s and was killed; trying again in"),
              std::string::npos)
        << monitor.errors();
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/delivery/got") == "reached 4__8_0\n"; }, 10))
        << readFile("/tmp/delivery/got");
    zpe::test::runTool({"reached", "destroy"});
}

// With the outboxes' file system full, the round's event waits in memory, the failure is
// counted in the exposition and said once, and the event is written once space is back:
// a monitor killed then and started again delivers it.
TEST_F(DeliveryTest, AFullDiskLosesNoEvent) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    const auto added =
        zpe::test::runTool({"rules", "add", "--type", "internal", "--resource", "root",
                            "--threshold", "0", "--max-retry", "1", "--min-check", "0"});
    ASSERT_EQ(added.status, 0) << added.err;
    zpe::test::runProgram("/bin/mkdir", {"-p", kOutboxes});
    ASSERT_EQ(mount("zpe-full", kOutboxes, "tmpfs", 0, "size=64k,mode=0755"), 0);
    zpe::test::writeSynced(std::string(kOutboxes) + "/filler", 1 << 20);
    const std::string hook =
        program("until-ok",
                "[ -e /tmp/delivery/fail ] && exit 3\necho \"$ZPE_EVENT $ZPE_RULE\" >> "
                "/tmp/delivery/got\n");
    writeFile("/tmp/delivery/fail", "");
    const std::vector<std::string> args = {"--listen", "127.0.0.1:0",   "--interval",
                                           "0.2",      "--notify-exec", hook};
    setenv("ZPE_TEST_DELIVERY_PAUSES", "0.05,0.2,30,10", 1);
    auto monitor = std::make_unique<zpe::test::MonitorProcess>(args);
    ASSERT_GT(monitor->port(), 0) << monitor->errors();
    const auto failures = [&] {
        const std::string metrics = zpe::test::httpGet(monitor->port(), "/metrics").body;
        const std::string family = "zantoperfevent_outbox_write_failures_total{receiver=";
        const size_t at = metrics.find(family);
        return at == std::string::npos ? 0.0
                                       : std::stod(metrics.substr(metrics.find("} ", at) + 2));
    };
    // Every round tries again; standard error says so once.
    EXPECT_TRUE(waitFor([&] { return failures() >= 3; }, 20)) << monitor->errors();
    const std::string said = monitor->errors();
    EXPECT_NE(said.find("cannot write its log: No space left on device; 1 events are kept"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("No space left"), said.rfind("No space left")) << said;

    unlink((std::string(kOutboxes) + "/filler").c_str());
    EXPECT_TRUE(waitFor(
        [&] { return monitor->errors().find("its log is written again") != std::string::npos; },
        20))
        << monitor->errors();
    kill(monitor->pid(), SIGKILL);
    monitor.reset();
    unlink("/tmp/delivery/fail");
    monitor = std::make_unique<zpe::test::MonitorProcess>(args);
    unsetenv("ZPE_TEST_DELIVERY_PAUSES");
    ASSERT_GT(monitor->port(), 0) << monitor->errors();
    // The restarted monitor starts from the mark: only the outbox holds the event.
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/delivery/got") == "reached 4__8_0\n"; }, 20))
        << readFile("/tmp/delivery/got") << monitor->errors();
    monitor.reset();
    umount2(kOutboxes, MNT_DETACH);
    zpe::test::runTool({"reached", "destroy"});
}

// A monitor killed at any step of the round that reaches a rule notifies it after its
// restart: the event is on disk before the mark that would keep the restarted monitor
// from finding it again.
TEST_F(DeliveryTest, AMonitorKilledAtAnyStepOfTheRoundNotifiesAfterItsRestart) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    const std::string hook =
        program("record", "echo \"$ZPE_EVENT $ZPE_RULE\" >> /tmp/delivery/got\n");
    for (const char* step : {"measured", "written", "marked"}) {
        zpe::test::runProgram("/bin/rm", {"-rf", kOutboxes, "/tmp/delivery/got"});
        zpe::test::runTool({"reached", "destroy"});
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        const auto added =
            zpe::test::runTool({"rules", "add", "--type", "internal", "--resource", "root",
                                "--threshold", "0", "--max-retry", "1", "--min-check", "0"});
        ASSERT_EQ(added.status, 0) << added.err;
        const std::vector<std::string> args = {"--listen", "127.0.0.1:0",   "--interval",
                                               "0.5",      "--notify-exec", hook};
        setenv("ZPE_TEST_KILL_AT", step, 1);
        zpe::test::MonitorProcess killed(args);
        unsetenv("ZPE_TEST_KILL_AT");
        ASSERT_GT(killed.port(), 0) << step << ": " << killed.errors();
        // Dead, not yet reaped: a zombie.
        EXPECT_TRUE(waitFor(
            [&] {
                const std::string stat =
                    readFile("/proc/" + std::to_string(killed.pid()) + "/stat");
                return stat.find(") Z ") != std::string::npos;
            },
            20))
            << step;
        EXPECT_EQ(killed.stop(), SIGKILL) << step;

        zpe::test::MonitorProcess restarted(args);
        ASSERT_GT(restarted.port(), 0) << step << ": " << restarted.errors();
        EXPECT_TRUE(
            waitFor([] { return readFile("/tmp/delivery/got").find("reached 4__8_0\n") == 0; }, 20))
            << step << ": " << readFile("/tmp/delivery/got") << restarted.errors();
    }
    zpe::test::runTool({"reached", "destroy"});
}

}  // namespace
