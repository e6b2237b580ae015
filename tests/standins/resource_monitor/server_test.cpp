// The resource-monitoring service as its clients and its operators meet it: the binary,
// started on a socket of the test's own, spoken to over the channel's framing.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zantoplatform/channel.h>
#include "support/ChildProcess.h"
#include "support/LocalUser.h"
#include "support/ResourceMonitorDaemon.h"

namespace {

using zpe::test::ResourceMonitorDaemon;
using zpe::test::socketAnswers;

const std::string kDir = "/tmp/zpe-monitor";
const std::string kSocket = kDir + "/monitor.sock";

// One connection to the service, with a receive time-out so that a test never hangs.
class Client {
  public:
    explicit Client(const std::string& path = kSocket) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval timeout{5, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        _connected = connect(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Client() { close(_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return _connected; }

    bool sendRaw(const std::string& bytes) {
        return send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool sendText(const std::string& text) { return sendRaw(zpe::channel::encodeFrame(text)); }

    // The next reply, or null when none comes.
    Json::Value receive() {
        char header[4];
        if (!receiveExactly(header, sizeof(header))) {
            return Json::Value();
        }
        std::string text(zpe::channel::decodeFrameLength(header), '\0');
        if (!receiveExactly(text.data(), text.size())) {
            return Json::Value();
        }
        Json::Value reply;
        std::istringstream in(text);
        in >> reply;
        return reply;
    }

    Json::Value ask(const std::string& text) { return sendText(text) ? receive() : Json::Value(); }

    // True, without waiting, when the service has closed the connection.
    bool hungUp() {
        char c;
        return recv(_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    // True when the service closed the connection.
    bool closedByPeer() {
        char c;
        return recv(_fd, &c, 1, 0) == 0;
    }

  private:
    bool receiveExactly(char* buf, size_t size) {
        for (size_t got = 0; got < size;) {
            const ssize_t n = recv(_fd, buf + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int _fd = -1;
    bool _connected = false;
};

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Connects to the service, or gives -1.
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A crowd of clients that each send a request one byte at a time, a byte every few
// seconds, and connect again at once whenever the service drops them. Runs until killed.
[[noreturn]] void tricklingCrowd(size_t size, const zpe::test::ChildProcess::Channel& channel) {
    const std::string request = zpe::channel::encodeFrame(R"({"request":"curr"})");
    struct Trickler {
        int fd = -1;
        size_t sent = 0;
        std::chrono::steady_clock::time_point nextByte;
    };
    std::vector<Trickler> crowd(size);
    const auto trickle = [&](Trickler& t, std::chrono::steady_clock::time_point now) {
        if (t.fd < 0) {
            t.fd = connectTo(kSocket);
            t.sent = 0;
        }
        if (t.fd >= 0 && now >= t.nextByte && t.sent < request.size()) {
            send(t.fd, request.data() + t.sent++, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            t.nextByte = now + std::chrono::seconds(3);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    for (Trickler& t : crowd) {
        trickle(t, start);
    }
    channel.ready();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        for (Trickler& t : crowd) {
            char byte;
            if (t.fd >= 0 && recv(t.fd, &byte, 1, MSG_DONTWAIT) == 0) {
                close(t.fd);  // dropped by the service: come back at once
                t.fd = -1;
            }
            trickle(t, now);
        }
        poll(nullptr, 0, 20);
    }
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { mkdir(kDir.c_str(), 0755); }
    void TearDown() override { unlink(kSocket.c_str()); }

    static std::unique_ptr<ResourceMonitorDaemon> start() {
        return std::make_unique<ResourceMonitorDaemon>(
            std::vector<std::string>{"--socket", kSocket}, kSocket);
    }
};

TEST_F(ServerTest, AnswersTheCurrentFiguresAsIntegers) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    struct stat st {};
    ASSERT_EQ(lstat(kSocket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);  // open to every local user
    Client client;
    const Json::Value reply = client.ask(R"({"request":"curr"})");
    ASSERT_TRUE(reply["success"].isBool());
    EXPECT_TRUE(reply["success"].asBool());
    const Json::Value& data = reply["data"];
    ASSERT_TRUE(data["System"].isArray());
    for (const char* name :
         {"user_load", "system_load", "other_load", "1min_load", "5min_load", "15min_load"}) {
        EXPECT_TRUE(data["System"][0][name].isInt()) << name;
    }
    const int usage = data["Memory"][0]["real_usage"].asInt();
    EXPECT_TRUE(data["Memory"][0]["real_usage"].isInt());
    EXPECT_GE(usage, 0);
    EXPECT_LE(usage, 100);

    // Every block device of /proc/diskstats, by its kernel name.
    std::set<std::string> devices;
    for (const Json::Value& entry : data["SpaceIO"]) {
        EXPECT_TRUE(entry["utilization"].isInt());
        devices.insert(entry["device"].asString());
    }
    std::ifstream diskstats("/proc/diskstats");
    std::string line;
    while (std::getline(diskstats, line)) {
        std::istringstream fields(line);
        std::string major, minor, name;
        fields >> major >> minor >> name;
        EXPECT_EQ(devices.count(name), 1u) << name;
    }
}

TEST_F(ServerTest, BadRequestsGetAReasonAndTheServiceGoesOn) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    struct Case {
        const char* what;
        std::string request;
        const char* reason;
    };
    const Case cases[] = {
        {"an unknown request", R"({"request":"past"})", "unknown request"},
        {"no JSON", "curr", "malformed request"},
        {"JSON cut short", R"({"request":)", "malformed request"},
        {"no object", R"(["curr"])", "malformed request"},
        {"no request member", R"({"ask":"curr"})", "malformed request"},
        {"a request that is no text", R"({"request":1})", "malformed request"},
        {"an empty message", "", "malformed request"},
        {"nesting beyond the reader's bound", std::string(5000, '[') + std::string(5000, ']'),
         "malformed request"},
    };
    Client client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json::Value reply = client.ask(c.request);
        EXPECT_EQ(reply["success"], Json::Value(false));
        EXPECT_EQ(reply["reason"], Json::Value(c.reason));
        // The same connection still serves.
        EXPECT_TRUE(client.ask(R"({"request":"curr"})")["success"].asBool());
    }
}

TEST_F(ServerTest, OversizedRequestIsRefusedAndItsConnectionClosed) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    Client client;
    ASSERT_TRUE(client.sendRaw(std::string("\x7f\0\0\0", 4)));
    const Json::Value reply = client.receive();
    EXPECT_EQ(reply["success"], Json::Value(false));
    EXPECT_EQ(reply["reason"], Json::Value("request too large"));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(Client().ask(R"({"request":"curr"})")["success"].asBool());
}

TEST_F(ServerTest, ServesSeveralClientsAtOnce) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connected());
    }
    // A client that sends half a request does not hold up the others.
    ASSERT_TRUE(clients[0]->sendRaw(std::string("\0\0\0\x40{\"req", 9)));
    for (size_t i = 1; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->sendText(R"({"request":"curr"})"));
    }
    for (size_t i = clients.size() - 1; i >= 1; --i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(clients[i]->receive()["success"].asBool());
    }
}

// A request has a short time from its first byte to arrive whole; bytes that keep coming
// do not extend it.
TEST_F(ServerTest, ARequestMustArriveWholeSoonAfterItsFirstByte) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    const std::string request = zpe::channel::encodeFrame(R"({"request":"curr"})");
    Client client;
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < request.size() - 1 && !closed; ++i) {
        closed = !client.sendRaw(request.substr(i, 1));
        usleep(250 * 1000);
        closed = closed || client.hungUp();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// A crowd of one user that trickles its requests a byte at a time, and reconnects whenever
// it is dropped, keeps no other user out: each well-behaved client is served at once.
TEST_F(ServerTest, ATricklingCrowdOfOneUserStarvesNobodyElse) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-crowd");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    zpe::test::ChildProcess crowd([&](const zpe::test::ChildProcess::Channel& channel) {
        if (!zpe::test::becomeUser(user)) {
            _exit(1);
        }
        tricklingCrowd(64, channel);
    });
    crowd.waitReady();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        usleep(300 * 1000);  // spread over the crowd's cycles of dripping and reconnecting
        const auto started = std::chrono::steady_clock::now();
        Client client;
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.ask(R"({"request":"curr"})")["success"].asBool());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

TEST_F(ServerTest, StopsCleanlyOnTermAndInterrupt) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const auto daemon = start();
        ASSERT_TRUE(daemon->ready());
        Client idle;  // a client that is connected when the signal comes
        const int status = daemon->stop(signal);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(exists(kSocket));
    }
}

TEST_F(ServerTest, RestartsOverTheSocketOfAKilledInstance) {
    {
        const auto killed = start();
        ASSERT_TRUE(killed->ready());
        killed->stop(SIGKILL);
    }
    ASSERT_TRUE(exists(kSocket));  // left behind, nobody answers on it
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    EXPECT_TRUE(Client().ask(R"({"request":"curr"})")["success"].asBool());
}

TEST_F(ServerTest, RefusesToStartBesideARunningInstance) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    const int status = ResourceMonitorDaemon::runToEnd({"--foreground", "--socket", kSocket});
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(Client().ask(R"({"request":"curr"})")["success"].asBool());
}

TEST_F(ServerTest, RefusesAPathThatIsNoSocket) {
    std::ofstream(kSocket) << "keep me\n";
    const int status = ResourceMonitorDaemon::runToEnd({"--foreground", "--socket", kSocket});
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(kSocket);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(ServerTest, DaemonModeIsReadyWhenTheCommandReturns) {
    const std::string pidfile = kDir + "/monitor.pid";
    const int status = ResourceMonitorDaemon::runToEnd({"--socket", kSocket, "--pidfile", pidfile});
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Client().ask(R"({"request":"curr"})")["success"].asBool());

    // The pid file may lag the parent's exit by a moment.
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
        std::ifstream(pidfile) >> pid;
        if (pid <= 0) {
            usleep(10 * 1000);
        }
    }
    ASSERT_GT(pid, 0);
    // Not our child: whatever the test's outcome, the detached service must not outlive it.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
        }
    } reaper{pid};
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 500 && exists(kSocket); ++i) {
        usleep(10 * 1000);
    }
    EXPECT_FALSE(exists(kSocket));
    if (!exists(kSocket)) {
        reaper.pid = 0;  // it has stopped by itself
    }
}

TEST_F(ServerTest, RejectsBadOptions) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--interval", "0"},
                                                 {"--interval", "1s"},
                                                 {"extra"},
                                                 {"--no-such-option"}}) {
        const int status = ResourceMonitorDaemon::runToEnd(args);
        EXPECT_EQ(WEXITSTATUS(status), 2) << args[0];
    }
}

}  // namespace
