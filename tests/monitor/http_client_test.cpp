#include "http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zantoutil/unique_fd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using zpe::monitor::HttpAnswer;
using zpe::monitor::HttpRequest;

// A peer on loopback that answers one request with a fixed text, sent all at once or a
// byte at a time, and keeps what it was asked.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::string answer, bool trickle = false)
        : _answer(std::move(answer)), _trickle(trickle) {
        _listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (bind(_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(_listener.get(), 4) == 0 &&
            getsockname(_listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            _port = ntohs(addr.sin_port);
        }
        _thread = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        _stop = true;
        shutdown(_listener.get(), SHUT_RDWR);
        _thread.join();
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string url(const std::string& target = "/") const {
        return "http://127.0.0.1:" + std::to_string(_port) + target;
    }
    // The request as it arrived: its head and its body.
    std::string received() {
        _thread.join();
        _thread = std::thread([] {});
        return _request;
    }

  private:
    void serve() {
        const zpe::UniqueFd peer(accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) {
            return;
        }
        char buf[4096];
        // The head, then as much body as Content-Length says.
        while (_request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(peer.get(), buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            _request.append(buf, static_cast<size_t>(n));
        }
        const size_t at = _request.find("Content-Length: ");
        const size_t bodyLength =
            at == std::string::npos ? 0 : std::stoul(_request.substr(at + 16));
        while (_request.size() - (_request.find("\r\n\r\n") + 4) < bodyLength) {
            const ssize_t n = read(peer.get(), buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            _request.append(buf, static_cast<size_t>(n));
        }
        for (size_t i = 0; i < _answer.size() && !_stop;) {
            const size_t piece = _trickle ? 1 : _answer.size() - i;
            if (write(peer.get(), _answer.data() + i, piece) <= 0) {
                return;
            }
            i += piece;
            if (_trickle) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }

    zpe::UniqueFd _listener;
    int _port = 0;
    std::string _answer;
    bool _trickle;
    std::atomic<bool> _stop{false};
    std::string _request;
    std::thread _thread;
};

std::string answerWith(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClientTest, PostsTheBodyToThePathAndQueryAndReadsTheAnswer) {
    ScriptedPeer peer(answerWith(200, "ok"));
    HttpRequest request;
    request.method = "POST";
    request.url = peer.url("/alerts/api/v2/alerts?x=1");
    request.body = R"([{"labels":{}}])";
    const HttpAnswer answer = zpe::monitor::httpExchange(request);
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "ok");
    const std::string received = peer.received();
    EXPECT_EQ(received.rfind("POST /alerts/api/v2/alerts?x=1 HTTP/1.1\r\n", 0), 0u) << received;
    EXPECT_NE(received.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\n\r\n[{\"labels\":{}}]"), std::string::npos);
}

// An answer's body is kept up to its bound: cut, or refused where it must be whole.
TEST(HttpClientTest, KeepsABoundedPartOfTheBody) {
    struct Case {
        bool refuseLonger;
        int status;
        std::string body;
        bool cut;
        std::string error;
    };
    const std::string big(10000, 'x');
    const Case cases[] = {
        {false, 500, big.substr(0, 100), true, ""},
        {true, 0, "", true, "the answer is larger than 100 bytes"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(answerWith(500, big));
        HttpRequest request;
        request.url = peer.url();
        request.keptBytes = 100;
        request.refuseLonger = c.refuseLonger;
        const HttpAnswer answer = zpe::monitor::httpExchange(request);
        EXPECT_EQ(answer.status, c.status) << c.refuseLonger;
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.error, c.error);
    }
}

// A peer that sends a byte every 200 ms answers each read in time: only the exchange's
// own deadline ends it, in the answer's head as in its body.
TEST(HttpClientTest, EndsAnAnswerThatTricklesPastTheDeadline) {
    ScriptedPeer peer(answerWith(200, std::string(1000, 'x')), true);
    HttpRequest request;
    request.url = peer.url();
    request.timeoutMs = 500;
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer answer = zpe::monitor::httpExchange(request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.error.empty());
    // The head alone takes 12 s to trickle.
    EXPECT_LT(seconds, 6.0);
}

TEST(HttpClientTest, SaysWhyNoAnswerCame) {
    const char* const urls[] = {"ftp://127.0.0.1/", "http:///path", "no url"};
    for (const char* url : urls) {
        HttpRequest request;
        request.url = url;
        const HttpAnswer answer = zpe::monitor::httpExchange(request);
        EXPECT_EQ(answer.status, 0) << url;
        EXPECT_EQ(answer.error, "not an http or https URL") << url;
    }
    // Nothing listens on the peer's port once it is gone.
    std::string closed;
    {
        ScriptedPeer peer(answerWith(200, ""));
        closed = peer.url();
        HttpRequest request;
        request.url = closed;
        zpe::monitor::httpExchange(request);
    }
    HttpRequest request;
    request.url = closed;
    const HttpAnswer answer = zpe::monitor::httpExchange(request);
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.error.empty());
}

}  // namespace
