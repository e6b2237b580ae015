/*
 * Drives the client side of a request channel over a local socket, mostly against a fake service
 * that replies, sends raw bytes or stays silent. Transmit sends a request and GetDataJson then
 * reads its reply; both give 0 on success and a negative number on failure. Each fake is created
 * before its client, so it exists when Transmit connects and outlives the client. The last test
 * forks a listener of its own, because it needs a peer with another user id.
 */
#include <zantoplatform/transmitor.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

#include "support/FakeResourceMonitor.h"

namespace {

using zpe::test::FakeResourceMonitor;
using zpe::test::framed;

Json::Value curr() {
    Json::Value request;
    request["request"] = "curr";
    return request;
}

TEST(TransmitorTest, ExchangesOneRequestAndOneReply) {
    const auto server = FakeResourceMonitor::replying(R"({"success":true,"data":{"n":[1,2]}})");
    Transmitor client("localhost");
    ASSERT_EQ(client.Transmit(curr()), 0);
    Json::Value reply;
    ASSERT_EQ(client.GetDataJson(reply), 0);
    EXPECT_TRUE(reply["success"].asBool());
    EXPECT_EQ(reply["data"]["n"][1].asInt(), 2);
    ASSERT_EQ(server->requests().size(), 1u);
    // The request is compared as exact text: compact JSON without spaces or a final newline.
    EXPECT_EQ(server->requests()[0], R"({"request":"curr"})");
    // One reply per request: reading again has nothing to read.
    EXPECT_LT(client.GetDataJson(reply), 0);
}

// Callers ask the same thing over and over and mostly get the same text back: each exchange
// still sends its own request and gives its own reply, a changed reply shows at once, and
// a reply that the caller changed does not come back in the next one.
TEST(TransmitorTest, RepeatedExchangesEachGiveTheirOwnReply) {
    Json::Value other;
    other["request"] = "past";
    struct Step {
        Json::Value request;
        const char* reply;
        int n;
    };
    // The steps repeat an exchange unchanged, then change only the reply, then only the request,
    // and finally return to the first pair. A client that reused an old reply for a known request
    // would give 1 instead of 2 at the third step.
    const Step steps[] = {
        {curr(), R"({"data":{"n":1}})", 1}, {curr(), R"({"data":{"n":1}})", 1},
        {curr(), R"({"data":{"n":2}})", 2}, {other, R"({"data":{"n":2}})", 2},
        {curr(), R"({"data":{"n":1}})", 1},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        const Step& step = steps[i];
        const auto server = FakeResourceMonitor::replying(step.reply);
        Transmitor client("localhost");
        ASSERT_EQ(client.Transmit(step.request), 0);
        Json::Value reply;
        ASSERT_EQ(client.GetDataJson(reply), 0);
        EXPECT_EQ(reply["data"]["n"].asInt(), step.n);
        // If the client shared this value with later exchanges, the second step would read 99
        // instead of 1.
        reply["data"]["n"] = 99;  // the caller's own copy
        ASSERT_EQ(server->requests().size(), 1u);
        Json::Value sent;
        ASSERT_TRUE(Json::Reader().parse(server->requests()[0], sent));
        EXPECT_EQ(sent, step.request);
    }
}

TEST(TransmitorTest, BadRepliesFailAndLeaveTheReplyAlone) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string tooLong = framed("{}");
    tooLong[0] = '\x7f';  // announces some 2 GiB
    // The nested and the oversized texts are well-formed JSON, so only their depth or size can
    // make them fail. The cut header passes its length explicitly, since a string built from the
    // bare literal would end at the first NUL and repeat the empty case.
    const Case cases[] = {
        {"no JSON", framed("{\"success\":")},
        {"trailing text", framed("{} {}")},
        {"nesting beyond the reader's bound",
         framed(std::string(5000, '[') + std::string(5000, ']'))},
        {"over the size bound", framed("[" + std::string(size_t{1024} * 1024, ' ') + "]")},
        {"a length beyond the bound", tooLong},
        {"a message cut short", framed("{\"success\":true}").substr(0, 9)},
        {"a header cut short", std::string("\0\0", 2)},
        {"nothing at all", std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = FakeResourceMonitor::sendingRaw(c.bytes);
        Transmitor client("localhost");
        // Sending succeeds even here; the fault in the reply shows only when it is read.
        ASSERT_EQ(client.Transmit(curr()), 0);
        Json::Value reply("untouched");
        EXPECT_LT(client.GetDataJson(reply), 0);
        EXPECT_EQ(reply, Json::Value("untouched"));
    }
}

TEST(TransmitorTest, FailsWithoutAServiceToReach) {
    struct Case {
        const char* what;
        const char* host;
        bool serverRuns;
    };
    // In the last two cases a service is running, so the failure must come from the host name, and
    // the empty request list shows that nothing was sent to it.
    const Case cases[] = {
        {"no service listens", "localhost", false},
        {"a host without a local service", "storage-2", true},
        {"an empty host", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = c.serverRuns ? FakeResourceMonitor::replying("{}") : nullptr;
        Transmitor client(c.host);
        EXPECT_LT(client.Transmit(curr()), 0);
        Json::Value reply;
        EXPECT_LT(client.GetDataJson(reply), 0);
        if (server) {
            EXPECT_TRUE(server->requests().empty());
        }
    }
}

TEST(TransmitorTest, GivesUpOnASilentService) {
    const auto server = FakeResourceMonitor::silent();
    Transmitor client("localhost");
    ASSERT_EQ(client.Transmit(curr()), 0);
    Json::Value reply;
    // The test sets no time limit of its own, so it relies on the client to stop waiting.
    EXPECT_LT(client.GetDataJson(reply), 0);
}

// A socket at the service's path that another user listens on is not the service.
TEST(TransmitorTest, RefusesAServiceRunByAnotherUser) {
    mkdir("/run/zanto", 0755);
    // bind fails on a path that already exists, so a socket left there has to go first.
    unlink(zpe::test::kResourceMonitorSocket);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The peer's credentials are those it had when it called listen().
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, zpe::test::kResourceMonitorSocket);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // The order matters: the path is bound and opened to all users while the process still has
        // its privileges, the group changes before the user because setuid gives up the right to
        // do so, and listen comes last. This needs a test run as root.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            chmod(addr.sun_path, 0666) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            listen(fd, 4) != 0) {
            // _exit keeps the forked child from running the exit handlers and flushing the buffers
            // it inherited from the test process.
            _exit(1);
        }
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    // With the parent's writing end closed, a child that fails early makes the read return 0
    // instead of blocking forever.
    close(ready[1]);
    char c;
    // Waiting for the byte ensures that the child already listens; otherwise Transmit could fail
    // merely because nobody was there.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    Transmitor client("localhost");
    EXPECT_LT(client.Transmit(curr()), 0);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The socket file outlives the killed child and would stand in the way of a later bind.
    unlink(zpe::test::kResourceMonitorSocket);
}

}  // namespace
