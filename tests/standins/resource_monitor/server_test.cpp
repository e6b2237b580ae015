// The resource-monitoring service as its clients and its operators meet it: the binary,
// started on a socket of the test's own, spoken to over the channel's framing.

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zantoplatform/channel.h>
#include "support/ChannelClient.h"
#include "support/ChildProcess.h"
#include "support/LocalUser.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/TricklingCrowd.h"

namespace {

using zpe::test::ChannelClient;
using zpe::test::connectTo;
using zpe::test::ResourceMonitorDaemon;
using zpe::test::socketAnswers;

const std::string kDir = "/tmp/zpe-monitor";
const std::string kSocket = kDir + "/monitor.sock";

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The connections that the service at `pid` holds: its socket descriptors but the
// listening one.
size_t connectionsOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    size_t sockets = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            char target[64] = {};
            const std::string path = dir + "/" + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
                std::strncmp(target, "socket:", 7) == 0) {
                ++sockets;
            }
        }
        closedir(d);
    }
    return sockets > 0 ? sockets - 1 : 0;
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
    ChannelClient client(kSocket);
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

// The service answers from its last sample: a change of /proc/loadavg shows only once the
// next sample has read it, and then in every reply.
TEST_F(ServerTest, AnswersFromTheLastSampleAndRenewsItEachInterval) {
    const std::string fake = kDir + "/loadavg";
    const auto writeLoad = [&](const char* text) { std::ofstream(fake) << text; };
    writeLoad("1.00 2.00 3.00 1/100 123\n");
    // The private root's own mount namespace: the machine's /proc stays as it is.
    ASSERT_EQ(mount(fake.c_str(), "/proc/loadavg", nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        ~Unmount() { umount2("/proc/loadavg", MNT_DETACH); }
    } unmount;
    const auto oneMinute = [] {
        return ChannelClient(kSocket).ask(
            R"({"request":"curr"})")["data"]["System"][0]["1min_load"];
    };

    ResourceMonitorDaemon daemon({"--socket", kSocket, "--interval", "2"}, kSocket);
    ASSERT_TRUE(daemon.ready());
    EXPECT_EQ(oneMinute(), Json::Value(100));
    writeLoad("4.00 2.00 3.00 1/100 123\n");
    EXPECT_EQ(oneMinute(), Json::Value(100));  // the next sample is some 2 s away
    Json::Value seen;
    for (int i = 0; i < 50 && seen != Json::Value(400); ++i) {
        usleep(100 * 1000);
        seen = oneMinute();
    }
    EXPECT_EQ(seen, Json::Value(400));
    EXPECT_EQ(oneMinute(), Json::Value(400));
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
    ChannelClient client(kSocket);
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
    ChannelClient client(kSocket);
    ASSERT_TRUE(client.sendRaw(std::string("\x7f\0\0\0", 4)));
    const Json::Value reply = client.receive();
    EXPECT_EQ(reply["success"], Json::Value(false));
    EXPECT_EQ(reply["reason"], Json::Value("request too large"));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(ChannelClient(kSocket).ask(R"({"request":"curr"})")["success"].asBool());
}

TEST_F(ServerTest, ServesSeveralClientsAtOnce) {
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    std::vector<std::unique_ptr<ChannelClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<ChannelClient>(kSocket));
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
    ChannelClient client(kSocket);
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
        zpe::test::runTricklingCrowd(
            64, zpe::channel::encodeFrame(R"({"request":"curr"})"), std::chrono::seconds(3),
            [](size_t) { return connectTo(kSocket); }, channel);
    });
    crowd.waitReady();
    usleep(300 * 1000);
    // The crowd holds no more than its user's share: a quarter of the 64 slots. It reconnects
    // at once when dropped, so a look may also find the one newcomer that the service has
    // just accepted and not yet made room for by dropping the crowd's longest idle.
    size_t most = 0;
    for (int look = 0; look < 10; ++look) {
        most = std::max(most, connectionsOf(daemon->pid()));
        usleep(20 * 1000);
    }
    EXPECT_LE(most, 16u + 1);  // the exact share: AFullUsersNewcomerEvictsThatUsersOwnLongestIdle
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        usleep(300 * 1000);  // spread over the crowd's cycles of dripping and reconnecting
        const auto started = std::chrono::steady_clock::now();
        ChannelClient client(kSocket);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.ask(R"({"request":"curr"})")["success"].asBool());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

// A user holds at most its share of the slots, exactly: its newcomer beyond the share takes
// the slot of that user's own connection idle longest, never another user's, even one that
// has been idle longer.
TEST_F(ServerTest, AFullUsersNewcomerEvictsThatUsersOwnLongestIdle) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-crowd");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    const auto daemon = start();
    ASSERT_TRUE(daemon->ready());
    constexpr size_t kShare = 16;  // a quarter of the 64 slots
    const auto served = [](ChannelClient& client) {
        return client.connected() && client.ask(R"({"request":"curr"})")["success"].asBool();
    };
    // Root's, idle longest of all.
    std::vector<std::unique_ptr<ChannelClient>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<ChannelClient>(kSocket));
        ASSERT_TRUE(served(*others.back()));
    }
    // The user's, each served once in turn, so that the first is the user's longest idle.
    // The service knows a client by the credentials it connected with.
    const auto connectAsUser = [&] {
        EXPECT_EQ(setegid(user.gid), 0);
        EXPECT_EQ(seteuid(user.uid), 0);
        auto client = std::make_unique<ChannelClient>(kSocket);
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
        return client;
    };
    std::vector<std::unique_ptr<ChannelClient>> own;
    for (size_t i = 0; i < kShare; ++i) {
        own.push_back(connectAsUser());
        ASSERT_TRUE(served(*own.back())) << i;
    }
    EXPECT_EQ(connectionsOf(daemon->pid()), others.size() + kShare);
    for (size_t i = 0; i < kShare; ++i) {
        EXPECT_FALSE(own[i]->hungUp()) << "the share itself is held: " << i;
    }

    for (size_t newcomer = 0; newcomer < 2; ++newcomer) {
        SCOPED_TRACE("newcomer " + std::to_string(newcomer));
        own.push_back(connectAsUser());
        ASSERT_TRUE(served(*own.back()));
        for (size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ(own[i]->hungUp(), i <= newcomer) << "the user's connection " << i;
        }
        for (size_t i = 0; i < others.size(); ++i) {
            EXPECT_FALSE(others[i]->hungUp()) << "root's connection " << i;
        }
        EXPECT_EQ(connectionsOf(daemon->pid()), others.size() + kShare);
    }
}

TEST_F(ServerTest, StopsCleanlyOnTermAndInterrupt) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const auto daemon = start();
        ASSERT_TRUE(daemon->ready());
        ChannelClient idle(kSocket);  // a client that is connected when the signal comes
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
    EXPECT_TRUE(ChannelClient(kSocket).ask(R"({"request":"curr"})")["success"].asBool());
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

}  // namespace
