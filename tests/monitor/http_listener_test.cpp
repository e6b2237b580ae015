// The monitor's listener and text file, end to end: a real monitor over real rules and the
// real resource-monitoring daemon, asked over loopback as a scraper or a browser would.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <zantoutil/unique_fd.h>

#include "http_listener.h"
#include "monitor/MonitorProcess.h"
#include "support/ChildProcess.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/RunTool.h"
#include "support/TricklingCrowd.h"

namespace {

using zpe::test::httpExchange;
using zpe::test::httpGet;
using zpe::test::MonitorProcess;
using zpe::test::readFile;
using zpe::test::runTool;

constexpr const char* kTextfileDir = "/tmp/textfile";
constexpr const char* kTextfile = "/tmp/textfile/zantoperfevent.prom";

// The value of the unlabelled sample `name` in an exposition; -1 when it is absent.
double sampleValue(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

std::vector<std::string> filesIn(const char* dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

// The text of a gzip stream, or "<not gzip>".
std::string gunzip(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return "<not gzip>";
    }
    std::string out;
    char buf[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buf);
        stream.avail_out = sizeof(buf);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "<not gzip>";
}

TEST(AcceptEncodingTest, GzipUnlessRefused) {
    const struct {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip", true},      {"identity, gzip;q=0.5", true}, {"br, x-gzip", true},
        {" GZIP", false},  // codings are compared as Prometheus and browsers send them
        {"gzip;q=0", false}, {"gzip; q=0.000", false},       {"*", true},
        {"*;q=0", false},    {"gzip;q=0, *", false},         {"identity", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zpe::monitor::acceptsGzip(c.header), c.gzip) << c.header;
    }
}

class HttpListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        mkdir(kTextfileDir, 0755);
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        // Memory at or above 1 % is always reached; a service that the configuration does
        // not know is never measured.
        for (const std::vector<std::string>& rule :
             {std::vector<std::string>{"--type", "system", "--resource", "memory", "--threshold",
                                       "1", "--max-retry", "1", "--min-check", "0"},
              std::vector<std::string>{"--type", "system", "--resource", "load1", "--threshold",
                                       "1000", "--max-retry", "2", "--min-check", "0"}}) {
            std::vector<std::string> args = {"rules", "add"};
            args.insert(args.end(), rule.begin(), rule.end());
            const auto added = runTool(args);
            ASSERT_EQ(added.status, 0) << added.err;
        }
    }
    void TearDown() override { runTool({"reached", "destroy"}); }

    // Waits up to `seconds` for the text file's round time to move past `after`.
    static double waitForRoundAfter(double after, double seconds = 5) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const double time = sampleValue(readFile(kTextfile),
                                            "zantoperfevent_monitor_last_round_timestamp_seconds");
            if (time > after) {
                return time;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    zpe::test::ResourceMonitorDaemon _daemon;
};

TEST_F(HttpListenerTest, ServesTheLastRoundReadOnly) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.2"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();

    const std::string manyArguments = [] {
        std::string query = "GET /api/v1/history?rule=0__4_0";
        for (int i = 0; i < 600; ++i) {
            query += "&a=" + std::to_string(i % 10);
        }
        return query + " HTTP/1.0\r\n\r\n";
    }();
    // 1,000 short header lines: 11 KiB, well within the head's size.
    const std::string manyHeaderLines = [] {
        std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < 1000; ++i) {
            head += "X-" + std::to_string(i) + ": v\r\n";
        }
        return head + "\r\n";
    }();
    // The largest head that the gate hands over: 16 KiB in 100 header lines, with 64 query
    // arguments, which the HTTP library must answer as any other.
    const std::string largestHead = [] {
        std::string head = "GET /-/healthy?a=1";
        for (int i = 1; i < 64; ++i) {
            head += "&a=1";
        }
        head += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 2; i < 100; ++i) {
            head += "X-" + std::to_string(i) + ": v\r\n";
        }
        const std::string last = "X-Pad: \r\n\r\n";
        return head + "X-Pad: " + std::string(16 * 1024 - head.size() - last.size(), 'p') +
               "\r\n\r\n";
    }();
    // Each case asserts what sets its answer apart, in the headers or the body.
    const struct {
        std::string request;
        int status;
        const char* inHeaders;
        const char* inBody;
    } cases[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", 200, "text/plain; version=0.0.4",
         "\nzantoperfevent_system_memory_usage_ratio "},
        {"GET /-/healthy HTTP/1.0\r\n\r\n", 200, "Content-Length: 3", "OK"},
        {"GET /metrics HTTP/1.1\r\nHost: localhost:9\r\nConnection: close\r\n\r\n", 200,
         "version=0.0.4", "zantoperfevent_"},
        // Every address of 127/8 and [::1] are loopback names.
        {"GET /-/healthy HTTP/1.1\r\nHost: 127.3.4.5:9464\r\n\r\n", 200, "", "OK"},
        {"GET /-/healthy HTTP/1.1\r\nHost: [::1]:9464\r\n\r\n", 200, "", "OK"},
        {"GET /-/healthy HTTP/1.1\r\nHost: 127.255.255.254\r\n\r\n", 200, "", "OK"},
        // A name that some web page made resolve to loopback.
        {"GET /api/v1/rules HTTP/1.1\r\nHost: rebound.example:80\r\nConnection: close\r\n\r\n", 403,
         "", "answers loopback names only"},
        {"GET /-/healthy HTTP/1.1\r\nHost: 128.0.0.1\r\n\r\n", 403, "", "loopback names only"},
        {"HEAD /metrics HTTP/1.0\r\n\r\n", 200, "version=0.0.4", ""},
        {"POST /metrics HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 405, "Allow: GET, HEAD",
         "read-only"},
        {"DELETE /api/v1/rules HTTP/1.0\r\n\r\n", 405, "Allow: GET, HEAD", "GET and HEAD only"},
        {"GET /nowhere HTTP/1.0\r\n\r\n", 404, "", "not found"},
        {"GET /../../etc/passwd HTTP/1.0\r\n\r\n", 404, "", "not found"},
        {"GET /metrics HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", 400, "",
         "a GET carries no body"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "",
         "a GET carries no body"},
        {manyArguments, 414, "", "more than 64 query arguments"},
        {"GET /" + std::string(5000, 'a') + " HTTP/1.0\r\n\r\n", 414, "", "longer than 4096 bytes"},
        {"GET /metrics HTTP/1.0\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431, "",
         "longer than 16384 bytes"},
        {"GET /metrics HTTP/1.1\r\n\r\n", 400, "", "names its host once"},
        {manyHeaderLines, 431, "", "more than 100 header lines"},
        {largestHead, 200, "", "OK"},
        // A second Host would be the one that the loopback check does not see.
        {"GET /api/v1/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n\r\n", 400, "",
         "the header Host is given twice"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 400,
         "", "the header Content-Length is given twice"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", 417, "",
         "no body to expect"},
        {"GET /metrics HTTP/2.0\r\n\r\n", 505, "", "HTTP/1.0 and HTTP/1.1 only"},
        {"GET /metrics\r\n\r\n", 400, "", "METHOD TARGET HTTP/1.1"},
        {"GET /metrics HTTP/1.0\r\nno colon here\r\n\r\n", 400, "", "NAME: VALUE"},
    };
    // The first round may still be under way: /metrics says so with 503 until it is done.
    for (int i = 0; i < 100 && httpGet(monitor.port(), "/metrics").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        const zpe::test::HttpReply reply = httpExchange(monitor.port(), c.request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.headers.find(c.inHeaders), std::string::npos) << reply.headers;
        EXPECT_NE(reply.body.find(c.inBody), std::string::npos) << reply.body;
        if (c.request.compare(0, 4, "HEAD") == 0) {
            EXPECT_EQ(reply.body, "");
        }
        // Every answer, the refusals too, carries the same headers and closes.
        for (const char* header :
             {"Cache-Control: no-store", "X-Content-Type-Options: nosniff",
              "Content-Security-Policy: default-src 'self'", "Connection: close"}) {
            EXPECT_NE(reply.headers.find(header), std::string::npos) << header << "\n"
                                                                     << reply.headers;
        }
    }
    EXPECT_TRUE(monitor.running());
    EXPECT_EQ(monitor.stop(), 0);
}

// /metrics goes gzipped to a client that accepts it, as Prometheus does, and plain to one
// that does not; both are the same exposition.
TEST_F(HttpListenerTest, MetricsAreGzippedWhenAccepted) {
    ASSERT_TRUE(_daemon.ready());
    // A long interval: both requests see the same round.
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "60"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    for (int i = 0; i < 100 && httpGet(monitor.port(), "/metrics").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const zpe::test::HttpReply plain = httpGet(monitor.port(), "/metrics");
    const zpe::test::HttpReply gzipped =
        httpExchange(monitor.port(), "GET /metrics HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
    const zpe::test::HttpReply refused =
        httpExchange(monitor.port(), "GET /metrics HTTP/1.0\r\nAccept-Encoding: gzip;q=0\r\n\r\n");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.find("Content-Encoding"), std::string::npos) << plain.headers;
    EXPECT_NE(plain.headers.find("Vary: Accept-Encoding"), std::string::npos) << plain.headers;
    ASSERT_EQ(gzipped.status, 200);
    EXPECT_NE(gzipped.headers.find("Content-Encoding: gzip"), std::string::npos) << gzipped.headers;
    EXPECT_EQ(gunzip(gzipped.body), plain.body);
    EXPECT_LT(gzipped.body.size(), plain.body.size());
    EXPECT_EQ(refused.body, plain.body);
}

TEST_F(HttpListenerTest, RefusesBadListenAndTextfileOptions) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--listen", "127.0.0.1:99999"}, 2, "is not ADDRESS:PORT"},
        {{"--listen", "example.org:80"}, 2, "is not an IP address"},
        {{"--listen", "localhost:9464"},
         2,
         "'localhost' is not an IP address (names are not looked up: give 127.0.0.1 or [::1]"},
        {{"--listen", "127.0.0.1:0", "--once"}, 2, "exclude each other"},
        {{"--textfile-dir", "/nonexistent"}, 1, "/nonexistent is not a directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"monitor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = runTool(args);
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A port that another program holds is a failure that names the address. (A second
    // monitor fails on the instance lock before it tries to listen.)
    const zpe::UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(holder.get(), 1), 0);
    ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const auto taken = runTool({"monitor", "--listen", "127.0.0.1:" + port});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << taken.err;
}

TEST_F(HttpListenerTest, WritesTheTextFileAtomicallyAfterEveryRound) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor(
        {"--listen", "127.0.0.1:0", "--interval", "0.2", "--textfile-dir", kTextfileDir});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    double last = waitForRoundAfter(0);
    ASSERT_GT(last, 0) << monitor.errors();
    for (int round = 0; round < 3; ++round) {
        const double next = waitForRoundAfter(last);
        ASSERT_GT(next, last) << "round " << round;
        last = next;
    }
    // Only the finished file is there: the temporary files were renamed, none is left.
    EXPECT_EQ(filesIn(kTextfileDir), std::vector<std::string>{"zantoperfevent.prom"});
    struct stat st {};
    ASSERT_EQ(stat(kTextfile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_GT(sampleValue(readFile(kTextfile), "zantoperfevent_system_memory_usage_ratio"), 0);
}

// Idle connections beyond every limit, a request that never ends and bytes that are no
// request: the rounds go on, and once the clients go the listener answers again.
TEST_F(HttpListenerTest, SlowAndMalformedClientsDoNotStopTheMonitor) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor(
        {"--listen", "127.0.0.1:0", "--interval", "0.2", "--textfile-dir", kTextfileDir});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const double before = waitForRoundAfter(0);
    ASSERT_GT(before, 0);

    std::vector<int> clients;
    for (int i = 0; i < 80; ++i) {
        const int fd = zpe::test::connectLoopback(monitor.port());
        if (fd >= 0) {
            clients.push_back(fd);
        }
    }
    ASSERT_FALSE(clients.empty());
    const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    send(clients.front(), partial.data(), partial.size(), MSG_NOSIGNAL);
    const std::string garbage = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                std::string(3000, 'A') + "\r\n\r\n";
    send(clients.back(), garbage.data(), garbage.size(), MSG_NOSIGNAL);

    double last = before;
    for (int round = 0; round < 3; ++round) {
        const double next = waitForRoundAfter(last);
        ASSERT_GT(next, last) << "the rounds stopped while clients hung on";
        last = next;
    }
    for (const int fd : clients) {
        close(fd);
    }
    int status = -1;
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = httpGet(monitor.port(), "/metrics").status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(monitor.running());
}

// "127.0.0.N": the loopback address of client group `n`.
std::string loopbackAddress(int n) {
    return "127.0.0." + std::to_string(n);
}

// Whether the server closed `fd`, waiting at most `ms` for it to.
bool closedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, ms) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Sends a request on an open connection and gives the status of its answer.
int statusOn(int fd) {
    const std::string request = "GET /-/healthy HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char reply[64] = {};
    const ssize_t n = recv(fd, reply, sizeof(reply) - 1, MSG_WAITALL);
    return n >= 12 ? std::atoi(reply + 9) : -1;
}

// Clients from 8 addresses that trickle their requests, a byte every 2 s or every 8 s, and
// reconnect whenever dropped, keep no scraper out: each scrape is answered within 1 s, and
// once they go the listener is as before at once.
TEST_F(HttpListenerTest, TricklingClientsKeepNoScraperOut) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.5"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    for (int i = 0; i < 100 && httpGet(monitor.port(), "/metrics").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto period : {std::chrono::milliseconds(2000), std::chrono::milliseconds(8000)}) {
        SCOPED_TRACE("a byte every " + std::to_string(period.count()) + " ms");
        {
            zpe::test::ChildProcess crowd([&](const zpe::test::ChildProcess::Channel& channel) {
                // 64 clients, 8 from each of 127.0.0.2 to 127.0.0.9.
                zpe::test::runTricklingCrowd(
                    64, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", period,
                    [&](size_t i) {
                        return zpe::test::connectLoopback(
                            monitor.port(), loopbackAddress(2 + static_cast<int>(i % 8)).c_str());
                    },
                    channel);
            });
            crowd.waitReady();
            // Spread over the crowd's cycles of trickling, being dropped and reconnecting.
            for (int scrape = 0; scrape < 12; ++scrape) {
                SCOPED_TRACE("scrape " + std::to_string(scrape));
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const zpe::test::HttpReply reply = httpExchange(
                    monitor.port(), "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 1);
                EXPECT_EQ(reply.status, 200);
                EXPECT_NE(reply.body.find("zantoperfevent_"), std::string::npos);
            }
        }
        // The crowd is gone: the next scrape is answered at once.
        EXPECT_EQ(httpExchange(monitor.port(), "GET /-/healthy HTTP/1.0\r\n\r\n", 1).status, 200);
    }
    EXPECT_TRUE(monitor.running());
}

// The limits, exactly: 16 connections per client address, the 17th refused while the 16
// stay; 64 in all, a newcomer beyond them taking the place of the one idle longest; a
// request head whole within 2 s of its first byte.
TEST_F(HttpListenerTest, HoldsItsLimitsOnConnectionsExactly) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "1"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const int port = monitor.port();
    std::vector<std::vector<int>> byAddress(4);
    const auto closeAll = [&] {
        for (std::vector<int>& fds : byAddress) {
            for (const int fd : fds) {
                close(fd);
            }
            fds.clear();
        }
    };
    // 16 idle connections of one address, then its 17th.
    for (int i = 0; i < 16; ++i) {
        byAddress[0].push_back(zpe::test::connectLoopback(port, "127.0.0.2"));
        ASSERT_GE(byAddress[0].back(), 0);
    }
    const int seventeenth = zpe::test::connectLoopback(port, "127.0.0.2");
    ASSERT_GE(seventeenth, 0);
    EXPECT_TRUE(closedWithin(seventeenth, 2000)) << "the 17th of one address";
    close(seventeenth);
    for (size_t i = 0; i < byAddress[0].size(); ++i) {
        EXPECT_FALSE(closedWithin(byAddress[0][i], 0)) << "one of the 16: " << i;
    }
    EXPECT_EQ(statusOn(byAddress[0].back()), 200) << "one of the 16 is served";
    close(byAddress[0].back());
    byAddress[0].pop_back();
    // Another address has a share of its own.
    EXPECT_EQ(httpExchange(port, "GET /-/healthy HTTP/1.0\r\n\r\n").status, 200);

    // 64 in all: the 65th takes the place of the one idle longest, the first of them.
    byAddress[0].push_back(zpe::test::connectLoopback(port, "127.0.0.2"));
    for (int a = 1; a < 4; ++a) {
        for (int i = 0; i < 16; ++i) {
            byAddress[a].push_back(
                zpe::test::connectLoopback(port, loopbackAddress(2 + a).c_str()));
            ASSERT_GE(byAddress[a].back(), 0);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all accepted
    const int newcomer = zpe::test::connectLoopback(port, "127.0.0.9");
    ASSERT_GE(newcomer, 0);
    EXPECT_EQ(statusOn(newcomer), 200);
    close(newcomer);
    EXPECT_TRUE(closedWithin(byAddress[0][0], 2000)) << "the one idle longest";
    for (int a = 0; a < 4; ++a) {
        for (size_t i = a == 0 ? 1 : 0; i < byAddress[a].size(); ++i) {
            EXPECT_FALSE(closedWithin(byAddress[a][i], 0)) << a << " " << i;
        }
    }
    closeAll();

    // A request that trickles in is dropped 2 s after its first byte, however it goes on.
    const int slow = zpe::test::connectLoopback(port);
    ASSERT_GE(slow, 0);
    const std::string request = "GET /metrics HTTP/1.0\r\nX-Slow: " + std::string(40, 's');
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        send(slow, request.data() + i, 1, MSG_NOSIGNAL);
        closed = closedWithin(slow, 250);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    close(slow);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_TRUE(monitor.running());
}

std::string ruleName(const Json::Value& rule) {
    return rule.isMember("name") ? rule["name"].asString() : rule["rule"].asString();
}

Json::Value getJson(int port, const std::string& path) {
    Json::Value value;
    const zpe::test::HttpReply reply = httpGet(port, path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_TRUE(zpe::test::parseJson(reply.body, value)) << reply.body;
    return value;
}

// Waits for the listener's first round; its /api/v1/rules document.
Json::Value firstRound(int port) {
    for (int i = 0; i < 100 && httpGet(port, "/api/v1/rules").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return getJson(port, "/api/v1/rules");
}

TEST_F(HttpListenerTest, RulesAgreeWithMonitorOnceJson) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.5"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const Json::Value served = firstRound(monitor.port());
    const auto once = runTool({"monitor", "--once", "--json"});
    ASSERT_EQ(once.status, 0) << once.err;
    Json::Value measured;
    ASSERT_TRUE(zpe::test::parseJson(once.out, measured)) << once.out;

    ASSERT_EQ(served["rules"].size(), measured["rules"].size());
    ASSERT_EQ(served["rules"].size(), 2u);
    for (Json::ArrayIndex i = 0; i < measured["rules"].size(); ++i) {
        const Json::Value& expected = measured["rules"][i];
        const Json::Value& got = served["rules"][i];
        // Every member of the tool's record is there, equal, but for what a round measures.
        for (const std::string& member : expected.getMemberNames()) {
            ASSERT_TRUE(got.isMember(member)) << member;
            if (member == "value") {
                EXPECT_NEAR(got[member].asDouble(), expected[member].asDouble(), 5.0)
                    << ruleName(expected);
            } else if (member != "time" && member != "measured_at" && member != "run" &&
                       member != "reached" && member != "marked" && member != "state" &&
                       member != "note") {
                EXPECT_EQ(got[member], expected[member]) << ruleName(expected) << " " << member;
            }
        }
        EXPECT_FALSE(got["unit"].asString().empty()) << ruleName(got);
    }
    const Json::Value& state = served["monitor"];
    EXPECT_TRUE(state["resource_monitor_answers"].asBool());
    EXPECT_EQ(state["interval"].asDouble(), 0.5);
    EXPECT_GT(state["round_started"].asDouble(), 1.6e9);
    EXPECT_GE(state["round_duration"].asDouble(), 0.0);
}

// Without a history on disk, the ring answers: every round adds one point to each rule's
// history; the bound itself is held in history_test.cpp, where rounds cost nothing.
TEST_F(HttpListenerTest, HistoryGrowsByOnePointPerRound) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--no-history", "--listen", "127.0.0.1:0", "--interval", "0.25"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const std::string rule = ruleName(firstRound(monitor.port())["rules"][0]);
    const std::string path = "/api/v1/history?rule=" + zpe::test::urlEncode(rule);

    // One round's document and history, read so that no round ended in between.
    auto snapshot = [&](double& ret_round, Json::Value& ret_history) {
        for (;;) {
            const double round =
                getJson(monitor.port(), "/api/v1/rules")["monitor"]["round_started"].asDouble();
            ret_history = getJson(monitor.port(), path);
            ret_round =
                getJson(monitor.port(), "/api/v1/rules")["monitor"]["round_started"].asDouble();
            if (ret_round == round) {
                return;
            }
        }
    };
    double lastRound = 0;
    Json::Value history;
    snapshot(lastRound, history);
    size_t lastCount = history["points"].size();
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rounds < 5 && std::chrono::steady_clock::now() < end) {
        double round = 0;
        snapshot(round, history);
        if (round != lastRound) {
            const Json::Value& points = history["points"];
            ASSERT_EQ(points.size(), lastCount + 1) << "a round that was not seen, or two points";
            EXPECT_FALSE(points[points.size() - 1]["value"].isNull());
            EXPECT_GE(points[points.size() - 1]["time"].asDouble(), round);
            lastRound = round;
            lastCount = points.size();
            ++rounds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rounds, 5);
}

// A reload of the rule store keeps the ring of the rules that stay, and a rule that is
// removed takes its ring with it (its database on disk stays: history_writer_test.cpp).
TEST_F(HttpListenerTest, HistoryIsKeptAcrossAReload) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--no-history", "--listen", "127.0.0.1:0", "--interval", "0.25"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const Json::Value first = firstRound(monitor.port());
    const std::string kept = ruleName(first["rules"][0]);
    const std::string removed = ruleName(first["rules"][1]);
    Json::Value history;
    auto historySize = [&](const std::string& rule) {
        const zpe::test::HttpReply reply =
            httpGet(monitor.port(), "/api/v1/history?rule=" + zpe::test::urlEncode(rule));
        return reply.status == 200 && zpe::test::parseJson(reply.body, history)
                   ? static_cast<int>(history["points"].size())
                   : -1;
    };
    // A few rounds of history first.
    for (int i = 0; i < 100 && historySize(kept) < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(historySize(kept), 4);

    const auto deleted = runTool({"rules", "delete", removed});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    const int before = historySize(kept);
    const double oldest = history["points"][0]["time"].asDouble();
    const auto sighup = kill(monitor.pid(), SIGHUP);
    ASSERT_EQ(sighup, 0);
    bool reloaded = false;
    for (int i = 0; i < 100 && !reloaded; ++i) {
        reloaded = getJson(monitor.port(), "/api/v1/rules")["rules"].size() == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(reloaded) << monitor.errors();
    EXPECT_GE(historySize(kept), before);
    EXPECT_EQ(history["points"][0]["time"].asDouble(), oldest) << "the history started anew";
    EXPECT_EQ(historySize(removed), -1);
    EXPECT_TRUE(monitor.running());
}

TEST_F(HttpListenerTest, HistoryQueriesThatFailAndAMonitorThatLivesOn) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.2"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const std::string rule = ruleName(firstRound(monitor.port())["rules"][0]);
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"?rule=" + rule, 200},
        {"?rule=no-such-rule", 404},
        {"", 400},
        {"?rule=", 400},
        {"?rule", 400},
        {"?rule=" + rule + "&rule=" + rule, 400},
        {"?rule=" + rule + "&since=1", 400},
        {"?name=" + rule, 400},
        {"?rule=%zz%", 404},
        {"?rule=" + std::string(20000, 'x'), -1},  // beyond the request size: refused or dropped
    };
    for (const auto& c : cases) {
        const zpe::test::HttpReply reply = httpGet(monitor.port(), "/api/v1/history" + c.query);
        if (c.status < 0) {
            EXPECT_TRUE(reply.status == -1 || reply.status >= 400) << reply.status;
        } else {
            EXPECT_EQ(reply.status, c.status) << c.query.substr(0, 40) << ": " << reply.body;
        }
    }
    EXPECT_TRUE(monitor.running());
    EXPECT_EQ(httpGet(monitor.port(), "/-/healthy").status, 200);
}

// since=T answers the events at or after T: every one for a time before them, none for a
// time after them, and so for times beyond what the clock holds, in either direction.
TEST_F(HttpListenerTest, EventsSinceATime) {
    ASSERT_TRUE(_daemon.ready());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.2"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    firstRound(monitor.port());
    // The memory rule is reached at its first check.
    for (int i = 0; i < 100 && getJson(monitor.port(), "/api/v1/events")["events"].empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double later =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    const struct {
        std::string query;
        int status;
        bool some;  // for 200: whether any event is answered
    } cases[] = {
        {"", 200, true},
        {"?since=0", 200, true},
        {"?since=-5", 200, true},
        {"?since=-1e19", 200, true},
        {"?since=" + std::to_string(later), 200, false},
        {"?since=9.3e9", 200, false},
        {"?since=1e19", 200, false},
        {"?since=1e308", 200, false},
        {"?since=abc", 400, false},
        {"?since=inf", 400, false},
        {"?since=", 400, false},
        {"?since=1&since=2", 400, false},
        {"?from=1", 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const zpe::test::HttpReply reply = httpGet(monitor.port(), "/api/v1/events" + c.query);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            Json::Value document;
            ASSERT_TRUE(zpe::test::parseJson(reply.body, document)) << reply.body;
            EXPECT_EQ(document["events"].empty(), !c.some) << reply.body;
        }
    }
}

}  // namespace
