// zantoperfevent monitor, end to end: the real resource-monitoring daemon, a real control
// group with a busy process in it, and the rule-reached segment of the private root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/NotifySocket.h"
#include "support/LocalUser.h"
#include "support/LockHolder.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/RunTool.h"
#include "support/Spawn.h"

namespace {

using zpe::test::parseJson;
using zpe::test::readFile;
using zpe::test::runTool;
using zpe::test::writeFile;

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr const char* kServiceDir = "/usr/zanto/etc/zantoservice.d";
constexpr const char* kService = "zpe-cli-busy";

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1, int stderrFd = -1) {
    std::vector<zpe::test::ChildFd> fds;
    if (stdoutFd >= 0) {
        fds.push_back({stdoutFd, STDOUT_FILENO});
    }
    if (stderrFd >= 0) {
        fds.push_back({stderrFd, STDERR_FILENO});
    }
    return zpe::test::spawnProgram(argv, fds);
}

void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// The group of this process in one v1 hierarchy, from /proc/self/cgroup.
std::string ownGroup(const std::string& controller) {
    std::istringstream lines(readFile("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        std::istringstream controllers(line.substr(first + 1, second - first - 1));
        std::string name;
        while (std::getline(controllers, name, ',')) {
            if (name == controller) {
                std::string path = line.substr(second + 1);
                return path == "/" ? "" : path;
            }
        }
    }
    return "-";
}

// A control group of the test's own, beneath this process's group in both the cpuacct and
// the memory hierarchy (the service configuration names one path for both), removed with
// every folder that it had to create, once its busy process has been stopped.
class TestCgroup {
  public:
    bool create(std::string& ret_reason) {
        for (const char* controller : {"cpuacct", "memory"}) {
            const std::string root = std::string(kCgroupRoot) + "/" + controller;
            if (access((root + "/cgroup.procs").c_str(), F_OK) != 0) {
                ret_reason = std::string("cgroup v1 ") + controller + " not mounted";
                return false;
            }
        }
        const std::string cpuacct = ownGroup("cpuacct");
        const std::string memory = ownGroup("memory");
        if (cpuacct == "-" || memory == "-") {
            ret_reason = "no cpuacct or memory group in /proc/self/cgroup";
            return false;
        }
        // One path must lie beneath both groups: the deeper one, if the other is above it.
        const std::string& deeper = cpuacct.size() >= memory.size() ? cpuacct : memory;
        const std::string& other = cpuacct.size() >= memory.size() ? memory : cpuacct;
        if (deeper.compare(0, other.size(), other) != 0) {
            ret_reason = "the cpuacct group " + cpuacct + " and the memory group " + memory +
                         " have no common descendant";
            return false;
        }
        _path = deeper + "/zpe-cli-monitor-" + std::to_string(getpid());
        for (const char* controller : {"cpuacct", "memory"}) {
            std::string dir = std::string(kCgroupRoot) + "/" + controller;
            std::istringstream parts(_path);
            std::string part;
            while (std::getline(parts, part, '/')) {
                if (part.empty()) {
                    continue;
                }
                dir += "/" + part;
                if (mkdir(dir.c_str(), 0755) == 0) {
                    _created.push_back(dir);
                } else if (errno != EEXIST) {
                    ret_reason = "cannot create " + dir + ": " + std::strerror(errno);
                    return false;
                }
            }
        }
        return true;
    }

    // Starts a busy process inside the group. It joins the group in both hierarchies and
    // only then execs the loop, whose fresh pages are charged to the group: pages that a
    // process brings along stay charged where they were.
    pid_t startBusyProcess() {
        const std::string join = "echo $$ >" + std::string(kCgroupRoot) + "/cpuacct" + _path +
                                 "/cgroup.procs && echo $$ >" + kCgroupRoot + "/memory" + _path +
                                 "/cgroup.procs && exec /bin/sh -c 'while :; do :; done'";
        _busy = spawn({"/bin/sh", "-c", join});
        return _busy;
    }

    // Waits, loosely bounded, until the group's memory shows the process's pages.
    bool waitForMemory() const {
        const std::string stat = std::string(kCgroupRoot) + "/memory" + _path + "/memory.stat";
        for (int i = 0; i < 500; ++i) {
            std::istringstream lines(readFile(stat));
            std::string key;
            unsigned long long value = 0;
            while (lines >> key >> value) {
                if (key == "rss" && value > 0) {
                    return true;
                }
            }
            usleep(20 * 1000);
        }
        return false;
    }

    // The path below the hierarchies' roots, without the leading "/".
    std::string relativePath() const { return _path.substr(1); }

    // The busy process goes first: a group with a process in it cannot be removed.
    ~TestCgroup() {
        stop(_busy);
        for (auto it = _created.rbegin(); it != _created.rend(); ++it) {
            rmdir(it->c_str());
        }
    }

  private:
    std::string _path;
    std::vector<std::string> _created;
    pid_t _busy = -1;
};

class MonitorCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        mkdir(kServiceDir, 0755);
        unlink("/usr/zanto/etc/zantoperfevent.conf");
    }

    void TearDown() override { runTool({"reached", "destroy"}); }

    static void addRule(const std::vector<std::string>& fields) {
        std::vector<std::string> args = {"rules", "add"};
        args.insert(args.end(), fields.begin(), fields.end());
        const auto added = runTool(args);
        ASSERT_EQ(added.status, 0) << added.err;
    }

    static Json::Value ruleNamed(const Json::Value& round, const std::string& name) {
        for (const Json::Value& rule : round["rules"]) {
            if (rule["rule"].asString() == name) {
                return rule;
            }
        }
        ADD_FAILURE() << "no rule " << name << " in " << round.toStyledString();
        return Json::Value();
    }
};

TEST_F(MonitorCommandTest, MeasuresMarksAndShowsTheRulesOnce) {
    TestCgroup group;
    std::string reason;
    if (!group.create(reason)) {
        GTEST_SKIP() << reason;
    }
    ASSERT_GT(group.startBusyProcess(), 0);
    ASSERT_TRUE(group.waitForMemory()) << "the busy process did not join its group";
    writeFile(std::string(kServiceDir) + "/" + kService + ".cfg",
              "cgroup=" + group.relativePath() + "\n");
    const zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready()) << "the resource-monitoring daemon did not start";

    addRule({"--type", "system", "--resource", "load1", "--threshold", "0", "--max-retry", "1"});
    addRule({"--type", "system", "--resource", "memory", "--threshold", "101"});
    addRule({"--type", "service", "--service", kService, "--resource", "cpu", "--threshold", "0",
             "--max-retry", "1"});
    addRule({"--type", "service", "--service", kService, "--resource", "memory", "--threshold",
             "1000000", "--max-retry", "1"});
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "2"});
    addRule({"--type", "internal", "--resource", "tmp", "--threshold", "0", "--enable", "no"});
    addRule({"--type", "service", "--service", "unconfigured", "--resource", "memory",
             "--threshold", "0"});
    // Two LUN rules, which the monitor measures one after the other.
    mkdir("/var/lib/zanto", 0755);
    mkdir("/var/lib/zanto/iscsi", 0755);
    writeFile("/var/lib/zanto/iscsi/iscsitop.stats",
              "lun-a\tiqn.2026-01.zanto:target-a\t250000\t750000\t300\t120\n");
    addRule({"--type", "lun", "--service", "lun-a", "--resource", "lun-first", "--threshold", "500",
             "--max-retry", "1"});
    addRule({"--type", "lun", "--service", "lun-a", "--resource", "lun-second", "--threshold", "1",
             "--max-retry", "1"});
    // A volume that no space carries has no value; its mark stays as it was.
    addRule({"--type", "volume", "--service", "/volume-none", "--resource", "disk-io",
             "--threshold", "0", "--max-retry", "1"});

    // A segment that exists keeps its state: the monitor adds its marks to it.
    ASSERT_EQ(runTool({"reached", "init"}).status, 0);
    ASSERT_EQ(runTool({"reached", "set", "someone-else"}).status, 0);
    ASSERT_EQ(runTool({"reached", "set", "1_/volume-none_5_0"}).status, 0);

    const auto once = runTool({"monitor", "--once", "--json"});
    ASSERT_EQ(once.status, 0) << once.err;
    Json::Value round;
    ASSERT_TRUE(parseJson(once.out, round)) << once.out;
    ASSERT_EQ(round["rules"].size(), 9u) << "the disabled rule is not watched";

    const Json::Value load = ruleNamed(round, "0__1_0");
    EXPECT_GE(load["value"].asDouble(), 0.0);
    EXPECT_TRUE(load["reached"].asBool());
    const Json::Value memory = ruleNamed(round, "0__4_0");
    EXPECT_GT(memory["value"].asDouble(), 0.0);
    EXPECT_LE(memory["value"].asDouble(), 100.0);
    EXPECT_FALSE(memory["reached"].asBool());
    const Json::Value serviceCpu = ruleNamed(round, std::string("3_") + kService + "_0_0");
    EXPECT_GT(serviceCpu["value"].asDouble(), 0.0) << "the busy loop used no CPU";
    EXPECT_LE(serviceCpu["value"].asDouble(), 100.5);
    EXPECT_TRUE(serviceCpu["reached"].asBool());
    const Json::Value serviceMemory = ruleNamed(round, std::string("3_") + kService + "_4_0");
    EXPECT_GT(serviceMemory["value"].asDouble(), 0.0);
    EXPECT_FALSE(serviceMemory["reached"].asBool());
    const Json::Value root = ruleNamed(round, "4__8_0");
    EXPECT_GE(root["value"].asDouble(), 0.0);
    EXPECT_FALSE(root["reached"].asBool()) << "one check of two";
    EXPECT_EQ(root["run"].asInt(), 1);
    const Json::Value lunFirst = ruleNamed(round, "2_lun-a_7_0");
    EXPECT_EQ(lunFirst["value"].asDouble(), 750.0);
    EXPECT_TRUE(lunFirst["reached"].asBool());
    const Json::Value lunSecond = ruleNamed(round, "2_lun-a_6_0");
    EXPECT_DOUBLE_EQ(lunSecond["value"].asDouble(), 0.3);
    EXPECT_FALSE(lunSecond["reached"].asBool());
    const Json::Value noVolume = ruleNamed(round, "1_/volume-none_5_0");
    EXPECT_TRUE(noVolume["value"].isNull());
    EXPECT_TRUE(noVolume["reached"].asBool()) << "no value keeps the state it started in";
    const Json::Value unconfigured = ruleNamed(round, "3_unconfigured_4_0");
    EXPECT_TRUE(unconfigured["value"].isNull());
    EXPECT_EQ(unconfigured["reason"].asString(), "unknown_service");
    EXPECT_NE(unconfigured["reason_text"].asString().find("unknown to the service configuration"),
              std::string::npos);
    EXPECT_EQ(noVolume["reason"].asString(), "no_block_device");
    // Every rule names its object, resource and unit; a measured one when it was measured.
    const std::map<std::string, std::string> units = {
        {"0__1_0", "load"},
        {"0__4_0", "%"},
        {"4__8_0", "%"},
        {"2_lun-a_7_0", "kB/s"},
        {"2_lun-a_6_0", "ms"},
        {"1_/volume-none_5_0", "%"},
        {"3_unconfigured_4_0", "MiB"},
        {std::string("3_") + kService + "_0_0", "%"},
        {std::string("3_") + kService + "_4_0", "MiB"}};
    for (const Json::Value& rule : round["rules"]) {
        const std::string name = rule["rule"].asString();
        EXPECT_EQ(rule["unit"].asString(), units.at(name)) << name;
        EXPECT_TRUE(rule["measured_at"].isString()) << name;
        // No value leaves the mark that was there: the segment holds each rule's state.
        EXPECT_TRUE(rule["marked"].asBool()) << name;
    }
    EXPECT_TRUE(round["resource_monitor_answered"].asBool());

    EXPECT_EQ(runTool({"reached", "query", "0__1_0"}).out, "reached\n");
    EXPECT_EQ(runTool({"reached", "query", std::string("3_") + kService + "_0_0"}).out,
              "reached\n");
    EXPECT_EQ(runTool({"reached", "query", "0__4_0"}).out, "not reached\n");
    EXPECT_EQ(runTool({"reached", "query", "someone-else"}).out, "reached\n");
    EXPECT_EQ(runTool({"reached", "query", "1_/volume-none_5_0"}).out, "reached\n");
    EXPECT_EQ(runTool({"reached", "query", "2_lun-a_7_0"}).out, "reached\n");

    // The table, and a second run that starts from the marks of the first.
    const auto table = runTool({"monitor", "--once"});
    ASSERT_EQ(table.status, 0) << table.err;
    for (const char* header :
         {"RULE", "OBJECT", "RESOURCE", "VALUE", "THRESHOLD", "STATE", "NOTE"}) {
        EXPECT_NE(table.out.find(header), std::string::npos) << table.out;
    }
    EXPECT_NE(table.out.find(std::string("service ") + kService), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("pending 1/2"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("reached"), std::string::npos) << table.out;
}

// A monitor that runs on, with its standard output read line by line: one JSON document
// per round with --json, and its standard error written to `errPath` when one is given.
// Stopped with SIGTERM at the latest when it goes out of scope.
class RunningMonitor {
  public:
    explicit RunningMonitor(const std::vector<std::string>& args, const char* errPath = nullptr) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        const int errFd =
            errPath != nullptr ? open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
        std::vector<std::string> argv = {ZPE_CLI_PATH, "monitor"};
        argv.insert(argv.end(), args.begin(), args.end());
        _pid = spawn(argv, pipeFds[1], errFd);
        close(pipeFds[1]);
        if (errFd >= 0) {
            close(errFd);
        }
        _out = pipeFds[0];
    }
    RunningMonitor(const RunningMonitor&) = delete;
    RunningMonitor& operator=(const RunningMonitor&) = delete;
    ~RunningMonitor() {
        stop(_pid);
        close(_out);
    }

    pid_t pid() const { return _pid; }

    // The next line of its output, without the line end; empty at its end.
    std::string readLine() const {
        std::string line;
        char c = 0;
        while (line.size() < (1u << 20) && read(_out, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    // The next round of a --json monitor; a failure of the test if it is no JSON.
    Json::Value readRound() const {
        const std::string line = readLine();
        Json::Value round;
        EXPECT_TRUE(parseJson(line, round)) << line;
        return round;
    }

    // Sends SIGTERM and returns the exit status, or -1 when it did not exit normally.
    int terminate() {
        int status = 0;
        if (kill(_pid, SIGTERM) != 0 || waitpid(_pid, &status, 0) != _pid) {
            return -1;
        }
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t _pid = -1;
    int _out = -1;
};

TEST_F(MonitorCommandTest, StopsCleanlyOnSigterm) {
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "1",
             "--min-check", "0"});
    RunningMonitor monitor({"--interval", "0.2", "--json"});
    ASSERT_GT(monitor.pid(), 0);
    // Two rounds, each one JSON document on a line of its own.
    EXPECT_TRUE(ruleNamed(monitor.readRound(), "4__8_0")["reached"].asBool());
    EXPECT_TRUE(monitor.readRound().isObject());
    EXPECT_EQ(monitor.terminate(), 0);
    EXPECT_EQ(runTool({"reached", "query", "4__8_0"}).out, "reached\n");
}

// Another user may hold the rule-reached lock in /tmp for as long as it likes. The monitor
// takes that for a busy state: it marks nothing, resets nothing, and marks on the first
// round after the lock is let go.
TEST_F(MonitorCommandTest, TreatsAnotherUsersHeldLockAsBusyAndNeverResetsTheState) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-cli-locker");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "1",
             "--min-check", "0"});
    ASSERT_EQ(runTool({"reached", "init"}).status, 0);
    ASSERT_EQ(runTool({"reached", "set", "0__0_0"}).status, 0);
    ASSERT_EQ(runTool({"reached", "set", "3_web_0_0"}).status, 0);
    auto holdLock = [&user] {
        return zpe::test::holdSharedLockAs(user, "/tmp/zantoperfevent_shm_access.lock");
    };
    auto expectStateKept = [] {
        for (const char* key : {"0__0_0", "3_web_0_0"}) {
            EXPECT_EQ(runTool({"reached", "query", key}).out, "reached\n") << key;
        }
    };

    {
        const auto locker = holdLock();
        locker->waitReady();
        const auto once = runTool({"monitor", "--once", "--json"});
        EXPECT_EQ(once.status, 1);
        EXPECT_NE(once.err.find("the rule-reached state is busy: another process (pid " +
                                std::to_string(locker->pid()) +
                                ") holds /tmp/zantoperfevent_shm_access.lock"),
                  std::string::npos)
            << once.err;
        EXPECT_EQ(once.err.find("was reset"), std::string::npos) << once.err;
        Json::Value round;
        ASSERT_TRUE(parseJson(once.out, round)) << once.out;
        EXPECT_FALSE(ruleNamed(round, "4__8_0")["marked"].asBool());
    }
    expectStateKept();
    EXPECT_EQ(runTool({"reached", "query", "4__8_0"}).out, "not reached\n");

    // A monitor that runs on: busy while the lock is held, marked on the round after.
    auto locker = holdLock();
    locker->waitReady();
    RunningMonitor monitor({"--interval", "0.2", "--json"});
    ASSERT_GT(monitor.pid(), 0);
    EXPECT_FALSE(ruleNamed(monitor.readRound(), "4__8_0")["marked"].asBool());
    locker.reset();
    bool marked = false;
    for (int i = 0; i < 50 && !marked; ++i) {
        marked = ruleNamed(monitor.readRound(), "4__8_0")["marked"].asBool();
    }
    EXPECT_TRUE(marked);
    EXPECT_EQ(monitor.terminate(), 0);
    EXPECT_EQ(runTool({"reached", "query", "4__8_0"}).out, "reached\n");
    expectStateKept();
}

// A rule that needs the resource-monitoring service, which is down: the round says why
// there is no value and exits 1; a hand-written rule whose kind does not measure its
// resource says so, and is no failure.
TEST_F(MonitorCommandTest, SaysWhyThereIsNoValueAndFailsWhenTheServiceIsDown) {
    addRule({"--type", "system", "--resource", "load1", "--threshold", "1"});
    std::string text = readFile("/usr/zanto/etc/zantoperfevent.conf");
    text +=
        "[0__5_0]\n\tname=0__5_0\n\tservice=\n\ttype=0\n\tresource=5\n\tlevel=0\n"
        "\tthreshold=1\n\tmax_retry=1\n\tmin_check=0\n\tenable=1\n\thash=\n";
    writeFile("/usr/zanto/etc/zantoperfevent.conf", text);

    const auto once = runTool({"monitor", "--once", "--json"});
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(once.err.find("the resource-monitoring service does not answer at "
                            "/run/zanto/resource_monitor.sock (start it with"),
              std::string::npos)
        << once.err;
    Json::Value round;
    ASSERT_TRUE(parseJson(once.out, round)) << once.out;
    EXPECT_FALSE(round["resource_monitor_answered"].asBool());
    EXPECT_EQ(ruleNamed(round, "0__1_0")["reason"].asString(), "service_down");
    const Json::Value notMeasured = ruleNamed(round, "0__5_0");
    EXPECT_EQ(notMeasured["reason"].asString(), "not_measured");
    EXPECT_NE(notMeasured["reason_text"].asString().find("kind system does not measure disk-io"),
              std::string::npos);
    EXPECT_TRUE(notMeasured["unit"].isNull());

    const auto table = runTool({"monitor", "--once"});
    EXPECT_EQ(table.status, 1);
    EXPECT_NE(table.out.find("no value"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("kind system does not measure disk-io"), std::string::npos)
        << table.out;

    // With the service up, the same round succeeds.
    const zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready()) << "the resource-monitoring daemon did not start";
    writeFile("/usr/zanto/etc/zantoperfevent.conf",
              readFile("/usr/zanto/etc/zantoperfevent.conf").substr(0, text.find("[0__5_0]")));
    const auto up = runTool({"monitor", "--once"});
    EXPECT_EQ(up.status, 0) << up.err;
}

// The run of checks of a rule in a round of `monitor --json`, or -1 when it is not there.
int runOf(const Json::Value& round, const std::string& name) {
    for (const Json::Value& rule : round["rules"]) {
        if (rule["rule"].asString() == name) {
            return rule["run"].asInt();
        }
    }
    return -1;
}

// Rules added, changed and removed while the monitor runs take effect at its next round,
// with no signal; SIGHUP reloads too, and the monitor lives on. A rule whose policy is
// unchanged keeps its run of checks; a changed one starts afresh.
TEST_F(MonitorCommandTest, ReloadsOnAChangeOfTheRuleFileAndOnSighup) {
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "1000",
             "--min-check", "0"});
    RunningMonitor monitor({"--interval", "0.2", "--json"});
    ASSERT_GT(monitor.pid(), 0);
    ASSERT_EQ(runOf(monitor.readRound(), "4__8_0"), 1);
    int run = runOf(monitor.readRound(), "4__8_0");
    ASSERT_EQ(run, 2);

    // Reads rounds until `until` holds, for at most 25 of them; the last round read.
    auto readUntil = [&monitor](const std::function<bool(const Json::Value&)>& until) {
        Json::Value round;
        for (int i = 0; i < 25; ++i) {
            round = monitor.readRound();
            if (until(round)) {
                break;
            }
        }
        return round;
    };
    addRule({"--type", "internal", "--resource", "tmp", "--threshold", "0"});
    Json::Value round = readUntil([](const Json::Value& r) { return runOf(r, "4__9_0") >= 0; });
    ASSERT_GE(runOf(round, "4__9_0"), 0) << "the added rule never showed";
    EXPECT_GT(runOf(round, "4__8_0"), run) << "the unchanged rule lost its run of checks";
    run = runOf(round, "4__8_0");

    ASSERT_EQ(runTool({"rules", "delete", "4__9_0"}).status, 0);
    round = readUntil([](const Json::Value& r) { return runOf(r, "4__9_0") < 0; });
    EXPECT_LT(runOf(round, "4__9_0"), 0) << "the removed rule stayed";
    EXPECT_GT(runOf(round, "4__8_0"), run);

    ASSERT_EQ(kill(monitor.pid(), SIGHUP), 0);
    run = runOf(monitor.readRound(), "4__8_0");
    EXPECT_GT(runOf(monitor.readRound(), "4__8_0"), run) << "SIGHUP lost the run of checks";

    // Each field of the policy restarts the run of checks when it changes, and the change
    // counts from the next round on: a threshold that the value no longer reaches ends the
    // run, where the old policy would have gone on counting.
    const struct {
        const char* option;
        const char* value;
        const char* member;
        int run;  // in the first round that shows the change
    } changes[] = {
        {"--max-retry", "999", "max_retry", 1},
        {"--min-check", "1", "min_check", 1},
        {"--threshold", "1000000", "threshold", 0},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.option);
        round = readUntil([](const Json::Value& r) { return runOf(r, "4__8_0") >= 2; });
        ASSERT_GE(runOf(round, "4__8_0"), 2) << "the run of checks does not rise";
        ASSERT_EQ(runTool({"rules", "set", "4__8_0", c.option, c.value}).status, 0);
        const int value = std::atoi(c.value);
        round = readUntil(
            [&c, value](const Json::Value& r) { return r["rules"][0][c.member].asInt() == value; });
        ASSERT_EQ(round["rules"][0][c.member].asInt(), value) << "the change never showed";
        EXPECT_EQ(runOf(round, "4__8_0"), c.run) << "a changed policy starts afresh";
        if (c.run == 0) {
            EXPECT_EQ(runOf(monitor.readRound(), "4__8_0"), 0);
        }
    }
    EXPECT_EQ(monitor.terminate(), 0);
}

// The store reads a hand edit without a word; the monitor says what it read otherwise, once
// each time it loads the rules, not once each round.
TEST_F(MonitorCommandTest, LogsWhatTheStoreReadsOtherwiseOnceEachLoad) {
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "1000",
             "--min-check", "0"});
    const std::string ruleFile = "/usr/zanto/etc/zantoperfevent.conf";
    std::string text = readFile(ruleFile);
    text.replace(text.find("max_retry=1000"), 14, "max_retry=1000x");
    writeFile(ruleFile, text);
    const std::string finding =
        "zantoperfevent monitor: /usr/zanto/etc/zantoperfevent.conf:8: [4__8_0] "
        "max_retry=1000x is not a whole number: the store reads 1000\n";

    const auto once = runTool({"monitor", "--once"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.err, finding);

    RunningMonitor monitor({"--interval", "0.1", "--json"}, "/tmp/monitor.err");
    ASSERT_GT(monitor.pid(), 0);
    for (int i = 0; i < 3; ++i) {
        monitor.readRound();
    }
    ASSERT_EQ(kill(monitor.pid(), SIGHUP), 0);
    for (int i = 0; i < 3; ++i) {
        monitor.readRound();
    }
    EXPECT_EQ(monitor.terminate(), 0);
    // Each load also says what the monitor watches, once its first round has read the marks.
    const std::string watching =
        "zantoperfevent monitor: watching 1 rules, 0 reached, from "
        "/usr/zanto/etc/zantoperfevent.conf\n";
    EXPECT_EQ(readFile("/tmp/monitor.err"), finding + watching + finding + watching);
}

// Another user may read the rules and the marks but not write the marks: --once says why.
TEST_F(MonitorCommandTest, TellsAnotherUserWhyNothingWasMarked) {
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "1"});
    ASSERT_EQ(runTool({"reached", "init"}).status, 0);
    const auto once = zpe::test::runProgram(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", ZPE_CLI_PATH, "monitor", "--once"});
    EXPECT_EQ(once.status, 1) << once.err;
    const std::string why =
        "permission denied on the rule-reached segment (key 6690, owned by uid 0): run as root";
    EXPECT_NE(once.err.find("zantoperfevent monitor: cannot mark the rules: " + why),
              std::string::npos)
        << once.err;
    EXPECT_NE(once.out.find("not marked: permission denied"), std::string::npos) << once.out;
}

// Under systemd: READY=1 once the rules are loaded, RELOADING=1 and READY=1 around a reload,
// STOPPING=1 on SIGTERM, on the datagram socket that NOTIFY_SOCKET names.
TEST_F(MonitorCommandTest, TellsSystemdOfReadinessReloadAndStop) {
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--min-check", "0"});
    const zpe::test::NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    RunningMonitor monitor({"--interval", "0.2", "--json"});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_GT(monitor.pid(), 0);
    EXPECT_EQ(notify.next(), "READY=1");
    ASSERT_TRUE(monitor.readRound().isObject());
    ASSERT_EQ(kill(monitor.pid(), SIGHUP), 0);
    EXPECT_EQ(notify.next(), "RELOADING=1");
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_TRUE(monitor.readRound().isObject()) << "the monitor did not live on";
    // Three checks reach the rule.
    for (int round = 0; round < 3; ++round) {
        monitor.readRound();
    }
    EXPECT_EQ(monitor.terminate(), 0);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    // The service's state, as `systemctl status` shows it, whenever it changed.
    ASSERT_FALSE(notify.statuses().empty());
    EXPECT_EQ(notify.statuses().front(), "STATUS=watching 1 rules, 0 reached");
    EXPECT_EQ(notify.statuses().back(), "STATUS=watching 1 rules, 1 reached");
}

// One monitor per machine; --once is exempt. The lock lies under /run/zanto, so that a
// namespace with a private /run/zanto has a monitor of its own, and a second monitor fails
// on it before it listens or writes anything.
TEST_F(MonitorCommandTest, RefusesASecondMonitor) {
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--min-check", "0"});
    // The old place, which the machine's own monitors may have left (the private root
    // shows the machine's /run): nothing makes it again.
    unlink("/run/zantoperfevent-monitor.lock");
    RunningMonitor first({"--interval", "0.2", "--json"});
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(first.readRound().isObject());
    EXPECT_EQ(readFile("/run/zanto/zantoperfevent-monitor.lock"),
              std::to_string(first.pid()) + "\n");
    EXPECT_NE(access("/run/zantoperfevent-monitor.lock", F_OK), 0);
    const std::string textfileDir = "/tmp/second-monitor";
    mkdir(textfileDir.c_str(), 0755);
    const auto second = runTool(
        {"monitor", "--interval", "1", "--listen", "127.0.0.1:0", "--textfile-dir", textfileDir});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another monitor is running (pid " + std::to_string(first.pid()) +
                              "); it holds /run/zanto/zantoperfevent-monitor.lock"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("serving"), std::string::npos) << second.err;
    EXPECT_NE(access((textfileDir + "/zantoperfevent.prom").c_str(), F_OK), 0);
    EXPECT_EQ(second.out, "");
    const auto once = runTool({"monitor", "--once"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(first.terminate(), 0);
    // The lock goes with the process that held it.
    RunningMonitor next({"--interval", "0.2", "--json"});
    EXPECT_TRUE(next.readRound().isObject());
}

// The live view on a terminal of 80 by 24: its first frame at once, with "measuring…",
// and no line wider than the terminal, however wide the rows.
// The text of a terminal's screen without its redraws, colours and carriage returns.
std::string plainScreen(const std::string& screen) {
    std::string plain;
    for (size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\033') {
            const size_t end = screen.find_first_of("HJm", i);
            i = end == std::string::npos ? screen.size() : end;
        } else if (screen[i] != '\r') {
            plain += screen[i];
        }
    }
    return plain;
}

// A live monitor on a pseudo-terminal of `columns` x 24 that is its standard input and
// output, as a person's shell gives it. Its frames are read as they come.
class MonitorOnTerminal {
  public:
    MonitorOnTerminal(unsigned short columns, const std::vector<std::string>& args) {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        if (openpty(&_master, &_slave, nullptr, nullptr, &size) != 0) {
            return;
        }
        std::vector<std::string> argv = {ZPE_CLI_PATH, "monitor", "--interval", "0.2"};
        argv.insert(argv.end(), args.begin(), args.end());
        _pid = zpe::test::spawnProgram(argv, {{_slave, STDIN_FILENO}, {_slave, STDOUT_FILENO}});
    }
    MonitorOnTerminal(const MonitorOnTerminal&) = delete;
    MonitorOnTerminal& operator=(const MonitorOnTerminal&) = delete;
    ~MonitorOnTerminal() {
        stop(_pid);
        close(_master);
        close(_slave);
    }

    pid_t pid() const { return _pid; }
    int slave() const { return _slave; }

    // Reads until `frames` frames have begun, waiting at most `waitMs` for each piece; the
    // screen so far.
    const std::string& readFrames(size_t frames, int waitMs = 10000) {
        char buf[4096];
        while (count("\033[H\033[J") < frames) {
            pollfd ready{_master, POLLIN, 0};
            if (poll(&ready, 1, waitMs) <= 0) {
                break;
            }
            const ssize_t n = read(_master, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            _screen.append(buf, static_cast<size_t>(n));
        }
        return _screen;
    }

    // Types `keys` and returns the exit status once it has ended, within 10 s; -1 if not.
    int type(const std::string& keys) {
        if (write(_master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            return -1;
        }
        for (int i = 0; i < 1000; ++i) {
            readFrames(count("\033[H\033[J") + 1, 10);  // keeps the terminal drained
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10 * 1000);
        }
        return -1;
    }

  private:
    size_t count(const std::string& text) const {
        size_t found = 0;
        for (size_t at = _screen.find(text); at != std::string::npos;
             at = _screen.find(text, at + 1)) {
            ++found;
        }
        return found;
    }

    int _master = -1;
    int _slave = -1;
    pid_t _pid = -1;
    std::string _screen;
};

// On a terminal the live view colours the reached rows and those without a value, as
// NO_COLOR and --color say, shows them first, never cuts their state, and stops on "q",
// giving the terminal back as it found it.
TEST_F(MonitorCommandTest, LiveViewColoursReachedRowsFirstAndQuitsOnQ) {
    addRule(
        {"--type", "lun", "--service", "lun-none", "--resource", "lun-first", "--threshold", "1"});
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--max-retry", "1",
             "--min-check", "0"});
    const struct {
        const char* noColour;  // NO_COLOR, or none
        std::vector<std::string> args;
        bool coloured;
    } cases[] = {
        {nullptr, {}, true},
        {"1", {}, false},
        {"", {}, true},  // set but empty: as if not set
        {"1", {"--color=always"}, true},
        {nullptr, {"--color", "never"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("NO_COLOR=") + (c.noColour != nullptr ? c.noColour : "(unset)") +
                     (c.args.empty() ? "" : " " + c.args.back()));
        if (c.noColour != nullptr) {
            setenv("NO_COLOR", c.noColour, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        MonitorOnTerminal monitor(60, c.args);
        unsetenv("NO_COLOR");
        ASSERT_GT(monitor.pid(), 0);
        // The first frame, then two whole rounds.
        const std::string screen = monitor.readFrames(4);
        const size_t end = screen.rfind("\033[H\033[J");
        const size_t last = end != std::string::npos ? screen.rfind("\033[H\033[J", end - 1) : end;
        ASSERT_NE(last, std::string::npos) << screen;
        const std::string raw = screen.substr(last, end - last);
        EXPECT_EQ(raw.find("\033[1;31m") != std::string::npos, c.coloured) << raw;
        EXPECT_EQ(raw.find("\033[33m") != std::string::npos, c.coloured) << raw;
        const std::string frame = plainScreen(raw);
        EXPECT_NE(frame.find("(q quits)"), std::string::npos) << frame;
        const size_t reached = frame.find("internal");
        const size_t noValue = frame.find("lun lun-none");
        ASSERT_NE(reached, std::string::npos) << frame;
        EXPECT_LT(reached, noValue) << "the reached rule comes first:\n" << frame;
        EXPECT_NE(frame.find("not reached"), std::string::npos) << frame;
        EXPECT_EQ(frame.find("not\u2026"), std::string::npos) << frame;

        EXPECT_EQ(monitor.type("q"), 0) << "q did not stop the monitor";
        termios after{};
        ASSERT_EQ(tcgetattr(monitor.slave(), &after), 0);
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "the terminal was left without echo";
        EXPECT_NE(after.c_lflag & ICANON, 0u) << "the terminal was left without line editing";
    }
}

TEST_F(MonitorCommandTest, LiveViewFitsAnEightyColumnTerminal) {
    const std::string longName = "/volume-" + std::string(90, 'v');
    addRule(
        {"--type", "volume", "--service", longName, "--resource", "disk-io", "--threshold", "1"});
    addRule({"--type", "internal", "--resource", "root", "--threshold", "0", "--min-check", "0"});
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    const pid_t monitor = spawn({ZPE_CLI_PATH, "monitor", "--interval", "0.3"}, slave);
    close(slave);
    ASSERT_GT(monitor, 0);
    // Three frames: the first, drawn at once, and two rounds.
    std::string screen;
    size_t frames = 0;
    char buf[4096];
    while (frames < 4) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            break;
        }
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        screen.append(buf, static_cast<size_t>(n));
        frames = 0;
        for (size_t at = screen.find("\033[H\033[J"); at != std::string::npos;
             at = screen.find("\033[H\033[J", at + 1)) {
            ++frames;
        }
    }
    stop(monitor);
    close(master);
    ASSERT_GE(frames, 3u) << screen;
    const size_t first = screen.find("\033[H\033[J");
    const std::string firstFrame =
        screen.substr(first, screen.find("\033[H\033[J", first + 1) - first);
    EXPECT_NE(firstFrame.find("measuring\u2026"), std::string::npos) << firstFrame;
    const std::string plain = plainScreen(screen);
    std::istringstream lines(plain);
    std::string line;
    size_t cut = 0;
    while (std::getline(lines, line)) {
        size_t width = 0;
        for (const char c : line) {
            width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        EXPECT_LE(width, 80u) << line;
        cut += line.find("\u2026") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(cut, 0u) << "nothing was cut:\n" << plain;

    // --wide keeps the rows whole.
    const auto wide = runTool({"monitor", "--once", "--wide"});
    EXPECT_NE(wide.out.find(longName), std::string::npos) << wide.out;
}

TEST_F(MonitorCommandTest, FailsWithoutEnabledRulesAndOnBadUsage) {
    const auto none = runTool({"monitor", "--once"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no enabled rules"), std::string::npos) << none.err;
    EXPECT_EQ(runTool({"reached", "query", "x"}).status, 1) << "no segment was made";

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"monitor", "--interval", "soon"},
                                               {"monitor", "--interval", "0"},
                                               {"monitor", "--interval", "1", "--once"},
                                               {"monitor", "extra"},
                                               {"monitor", "--output", "yaml"},
                                               {"monitor", "--json", "--output", "table"},
                                               {"monitor", "--priority", "1=loud"},
                                               {"monitor", "--priority", "high=err"},
                                               {"monitor", "--alertmanager", "ftp://am:9093"},
                                               {"monitor", "--notify-exec", "relative/hook"},
                                               {"monitor", "--once", "--notify-exec", "/bin/true"},
                                               {"monitor", "--appliance", ""}}) {
        const auto result = runTool(args);
        EXPECT_EQ(result.status, 2) << args[1] << " " << args.back() << ": " << result.err;
        EXPECT_NE(result.err.find("Try 'zantoperfevent monitor --help'."), std::string::npos)
            << result.err;
    }
}

}  // namespace
