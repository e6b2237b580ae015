// How the service starts and stops as its operators and its manager meet it: the forking
// mode that returns once the service answers, start errors on standard error, a second
// instance refused, and under systemd the notify protocol and a socket handed over.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/ChannelClient.h"
#include "support/ResourceMonitorDaemon.h"

namespace {

using zpe::test::ChannelClient;
using zpe::test::ResourceMonitorDaemon;

const std::string kDir = "/tmp/zpe-monitor";
const std::string kSocket = kDir + "/monitor.sock";
const std::string kPidfile = kDir + "/monitor.pid";
const std::string kNotifySocket = kDir + "/notify.sock";

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool answers() {
    return ChannelClient(kSocket).ask(R"({"request":"curr"})")["success"].asBool();
}

// Starts the service binary with `args`; `inChild` runs in the child just before exec (to
// set the environment or hand over descriptors). The child's standard error goes to the
// pipe whose reading end is `ret_stderr`.
pid_t spawn(const std::vector<std::string>& args, const std::function<void()>& inChild,
            int& ret_stderr) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        inChild();
        std::vector<char*> argv{const_cast<char*>(ZPE_RESOURCE_MONITOR_BIN)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
    ret_stderr = err[0];
    return pid;
}

// Reads `fd` to its end (at most 10 s) and closes it.
std::string readToEnd(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
        if (p.revents == 0) {
            continue;
        }
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Waits (at most 10 s, then kills) for `pid` to end; its status as waitpid gives it.
int waitFor(pid_t pid) {
    int status = -1;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

struct Outcome {
    int status = -1;
    std::string standardError;
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs the service binary with `args` to its end (the forking mode's parent, or a start
// that fails).
Outcome runToEnd(
    const std::vector<std::string>& args, const std::function<void()>& inChild = [] {}) {
    int err = -1;
    const pid_t pid = spawn(args, inChild, err);
    Outcome outcome;
    outcome.standardError = readToEnd(err);
    outcome.status = waitFor(pid);
    return outcome;
}

// The detached service named by the pid file, stopped by SIGTERM at the end of the test,
// or SIGKILL if it does not stop.
class DetachedService {
  public:
    DetachedService() { std::ifstream(kPidfile) >> _pid; }
    ~DetachedService() {
        if (_pid > 0) {
            stop();
        }
    }
    DetachedService(const DetachedService&) = delete;
    DetachedService& operator=(const DetachedService&) = delete;

    pid_t pid() const { return _pid; }
    // True when it ended by itself after SIGTERM.
    bool stop() {
        kill(_pid, SIGTERM);
        for (int i = 0; i < 500 && running(); ++i) {
            usleep(10 * 1000);
        }
        const bool stopped = !running();
        if (!stopped) {
            kill(_pid, SIGKILL);
        }
        _pid = -1;
        return stopped;
    }

  private:
    // Not our child, so nobody here reaps it: an ended service may stay a zombie for a while.
    bool running() const {
        std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
        std::string pid, name, state;
        return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
    }

    pid_t _pid = -1;
};

class MainTest : public ::testing::Test {
  protected:
    void SetUp() override { mkdir(kDir.c_str(), 0755); }
    void TearDown() override {
        unlink(kSocket.c_str());
        unlink(kPidfile.c_str());
        unlink(kNotifySocket.c_str());
    }
};

TEST_F(MainTest, ForkingModeReturnsOnceTheServiceAnswers) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        // The last start names its files relative to the caller's folder.
        const bool relative = round == 4;
        const Outcome started =
            relative ? runToEnd({"--socket", "monitor.sock", "--pidfile", "monitor.pid"},
                                [] { (void)!chdir(kDir.c_str()); })
                     : runToEnd({"--socket", kSocket, "--pidfile", kPidfile});
        ASSERT_EQ(started.exitCode(), 0) << started.standardError;
        // No waiting: both are in place when the command returns.
        ASSERT_TRUE(exists(kPidfile));
        DetachedService service;
        EXPECT_GT(service.pid(), 0);
        EXPECT_TRUE(answers());
        EXPECT_TRUE(service.stop());
        EXPECT_FALSE(exists(kSocket));
        EXPECT_FALSE(exists(kPidfile));
    }
}

TEST_F(MainTest, StartErrorsReachStandardErrorInEveryMode) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {"pid file in a missing folder",
         {"--pidfile", "/nonexistent/x.pid"},
         "cannot write the pid file /nonexistent/x.pid: No such file or directory"},
        {"pid file path that is a folder",
         {"--pidfile", kDir},
         "cannot write the pid file " + kDir + ": Is a directory"},
        {"socket path held by a file", {"--socket", kDir + "/file"}, "exists and is not a socket"},
        {"socket path too long",
         {"--socket", "/tmp/" + std::string(120, 'x')},
         "socket path too long"},
    };
    std::ofstream(kDir + "/file") << "keep\n";
    for (const Case& c : cases) {
        for (const bool foreground : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (foreground ? ", foreground" : ", forking"));
            std::vector<std::string> args = c.args;
            if (std::find(args.begin(), args.end(), "--socket") == args.end()) {
                args.insert(args.end(), {"--socket", kSocket});
            }
            if (foreground) {
                args.push_back("--foreground");
            }
            const Outcome outcome = runToEnd(args);
            EXPECT_EQ(outcome.exitCode(), 1);
            EXPECT_NE(outcome.standardError.find(c.reason), std::string::npos)
                << outcome.standardError;
            EXPECT_FALSE(zpe::test::socketAnswers(kSocket));
            EXPECT_FALSE(exists(kSocket));  // a failed start leaves nothing behind
        }
    }
}

TEST_F(MainTest, ASecondInstanceIsRefusedNamingTheSocketAndThePid) {
    ResourceMonitorDaemon first({"--socket", kSocket}, kSocket);
    ASSERT_TRUE(first.ready());
    const std::string message =
        "another instance (pid " + std::to_string(first.pid()) + ") is running on " + kSocket;
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "foreground" : "forking");
        std::vector<std::string> args{"--socket", kSocket};
        if (foreground) {
            args.push_back("--foreground");
        }
        const Outcome second = runToEnd(args);
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_NE(second.standardError.find(message), std::string::npos) << second.standardError;
    }
    EXPECT_TRUE(answers());
}

TEST_F(MainTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* output;  // on standard error for a bad line
    };
    const Case cases[] = {
        {{"--interval", "0"}, 2, "bad interval '0'"},
        {{"--interval", "1s"}, 2, "bad interval '1s'"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
        {{"--no-such-option"}, 2, "Usage: zanto-resmond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome outcome = runToEnd(c.args);
        EXPECT_EQ(outcome.exitCode(), c.exitCode);
        EXPECT_NE(outcome.standardError.find(c.output), std::string::npos) << outcome.standardError;
    }
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const Outcome version = runToEnd({"--version"}, [&] { dup2(out[1], STDOUT_FILENO); });
    close(out[1]);
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(readToEnd(out[0]), "zanto-resmond " ZPE_VERSION "\n");
}

// The process name is what ps and pgrep show: the kernel keeps 15 characters of it.
TEST_F(MainTest, ProcessNameShowsWhole) {
    ResourceMonitorDaemon daemon({"--socket", kSocket}, kSocket);
    ASSERT_TRUE(daemon.ready());
    std::string comm;
    std::ifstream("/proc/" + std::to_string(daemon.pid()) + "/comm") >> comm;
    EXPECT_EQ(comm, "zanto-resmond");
}

// Under systemd, standard error leads to the journal: each line goes to the journal once,
// with its priority, and nothing is written to standard error besides.
TEST_F(MainTest, UnderSystemdLogsToTheJournalOnceWithPriority) {
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    const std::string journalSocket = "/run/systemd/journal/socket";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;  // fields of the journal's native protocol
        std::string priority;
        bool starts;
    };
    const Case cases[] = {
        {"a start",
         {"--foreground", "--socket", kSocket},
         "MESSAGE=serving on " + kSocket + "\n",
         "PRIORITY=6\n",
         true},
        {"a start error",
         {"--foreground", "--socket", kSocket, "--pidfile", "/nonexistent/x.pid"},
         "MESSAGE=cannot write the pid file /nonexistent/x.pid: No such file or directory\n",
         "PRIORITY=3\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, journalSocket.c_str(), sizeof(addr.sun_path) - 1);
        unlink(journalSocket.c_str());
        ASSERT_EQ(bind(journal, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);

        int err = -1;
        const pid_t pid = spawn(
            c.args,
            [] {
                struct stat st {};
                fstat(STDERR_FILENO, &st);
                const std::string stream =
                    std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
                setenv("JOURNAL_STREAM", stream.c_str(), 1);
            },
            err);
        ASSERT_GT(pid, 0);
        pollfd p{journal, POLLIN, 0};
        std::string message;
        while (message.find(c.message) == std::string::npos && poll(&p, 1, 5000) == 1) {
            char buf[4096];
            const ssize_t n = recv(journal, buf, sizeof(buf), 0);
            message.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find(c.priority), std::string::npos) << message;
        if (c.starts) {
            kill(pid, SIGTERM);
        }
        const int status = waitFor(pid);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.starts ? 0 : 1);
        EXPECT_EQ(readToEnd(err), "");
        close(journal);
    }
}

// The service manager's side of the notify protocol: a datagram socket named by
// NOTIFY_SOCKET, as systemd binds it.
class NotifyReceiver {
  public:
    NotifyReceiver() {
        _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kNotifySocket.c_str(), sizeof(addr.sun_path) - 1);
        unlink(kNotifySocket.c_str());
        _bound = bind(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~NotifyReceiver() { close(_fd); }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    bool bound() const { return _bound; }

    // The next message, or "" when none comes within `timeoutMs`.
    std::string next(int timeoutMs) {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return "";
        }
        char buf[4096];
        const ssize_t n = recv(_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    // Waits (at most `timeoutMs`) for a message that holds `field`, and gives it.
    std::string waitFor(const std::string& field, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string message = next(100);
            if (message.find(field) != std::string::npos) {
                return message;
            }
        }
        return "";
    }

  private:
    int _fd = -1;
    bool _bound = false;
};

TEST_F(MainTest, TellsTheServiceManagerReadyAliveAndStopping) {
    NotifyReceiver manager;
    ASSERT_TRUE(manager.bound());
    int err = -1;
    const pid_t pid = spawn(
        {"--foreground", "--socket", kSocket},
        [] {
            setenv("NOTIFY_SOCKET", kNotifySocket.c_str(), 1);
            setenv("WATCHDOG_USEC", "200000", 1);
        },
        err);
    ASSERT_GT(pid, 0);
    close(err);

    const std::string ready = manager.waitFor("READY=1", 10000);
    ASSERT_NE(ready, "");
    // Said only once the socket answers: the very first request after it is served.
    EXPECT_TRUE(answers());
    EXPECT_NE(ready.find("MAINPID=" + std::to_string(pid)), std::string::npos) << ready;

    // WATCHDOG_USEC of 200 ms: a beat every 100 ms.
    int beats = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        if (manager.next(50) == "WATCHDOG=1") {
            ++beats;
        }
    }
    EXPECT_GE(beats, 5);
    EXPECT_LE(beats, 15);

    kill(pid, SIGTERM);
    EXPECT_NE(manager.waitFor("STOPPING=1", 5000), "");
    const int status = waitFor(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Socket activation: the manager binds the socket, passes it as descriptor 3 with
// LISTEN_FDS=1 and LISTEN_PID, and keeps its path.
TEST_F(MainTest, ServesTheSocketThatTheServiceManagerHandsOver) {
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listening, 16), 0);

    int err = -1;
    const pid_t pid = spawn(
        {"--foreground", "--socket", kDir + "/unused.sock"},
        [&] {
            // dup2 clears close-on-exec, except onto itself.
            if (listening == 3) {
                fcntl(3, F_SETFD, 0);
            } else {
                dup2(listening, 3);
            }
            setenv("LISTEN_FDS", "1", 1);
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        },
        err);
    ASSERT_GT(pid, 0);
    close(listening);
    EXPECT_TRUE(answers());
    EXPECT_FALSE(exists(kDir + "/unused.sock"));

    kill(pid, SIGTERM);
    const int status = waitFor(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // It says which socket it serves: the one handed over.
    const std::string said = readToEnd(err);
    EXPECT_NE(said.find("serving on " + kSocket), std::string::npos) << said;
    EXPECT_TRUE(exists(kSocket));  // the manager's, not the service's to remove
}

}  // namespace
