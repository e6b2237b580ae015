#include "http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zantoutil/unique_fd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/ShellCommand.h"
#include "support/Spawn.h"

namespace {

using zpe::monitor::HttpAnswer;
using zpe::monitor::HttpRequest;

// A peer on loopback that answers one request with a fixed text, sent all at once or a
// byte every `pauseMs`, and keeps what it was asked.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::string answer, int pauseMs = 0)
        : _answer(std::move(answer)), _pauseMs(pauseMs) {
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
            const size_t piece = _pauseMs > 0 ? 1 : _answer.size() - i;
            if (write(peer.get(), _answer.data() + i, piece) <= 0) {
                return;
            }
            i += piece;
            if (_pauseMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(_pauseMs));
            }
        }
    }

    zpe::UniqueFd _listener;
    int _port = 0;
    std::string _answer;
    int _pauseMs;
    std::atomic<bool> _stop{false};
    std::string _request;
    std::thread _thread;
};

std::string answerWith(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

constexpr const char* kSystemTrust = "/etc/ssl/certs/ca-certificates.crt";

// Throw-away authorities and server certificates, made once with openssl in a private
// folder: the authority "trusted", which the test adds to the system's, signs "localhost"
// (for localhost, 127.0.0.1 and ::1) and "elsewhere" (for other.example alone); the
// authority "stranger", which nothing trusts, signs "unknown" (for localhost).
class TestCertificates {
  public:
    TestCertificates() {
        char folder[] = "/tmp/http-client-tls.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            _error = "cannot make a folder for the certificates";
            return;
        }
        _folder = folder;
        std::ostringstream script;
        script
            << "set -e; cd " << _folder
            << "; key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
            << "for ca in trusted stranger; do openssl req -x509 $key -keyout $ca.key -out $ca.crt"
            << " -days 2 -subj /CN=zpe-test-$ca -addext basicConstraints=critical,CA:TRUE"
            << " -addext keyUsage=critical,keyCertSign; done;"
            << "make() { printf 'subjectAltName=%s\\n' \"$3\" >$1.ext;"
            << " openssl req $key -keyout $1.key -out $1.csr -subj /CN=$1;"
            << " openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial"
            << " -days 2 -extfile $1.ext -out $1.crt; };"
            << "make localhost trusted DNS:localhost,IP:127.0.0.1,IP:::1;"
            << "make elsewhere trusted DNS:other.example;"
            << "make unknown stranger DNS:localhost,IP:127.0.0.1";
        int status = -1;
        const std::string output = zpe::test::runShellCommand("(" + script.str() + ")", status);
        if (status != 0) {
            _error = "openssl cannot make the certificates: " + output;
        }
    }

    const std::string& error() const { return _error; }
    std::string path(const std::string& name) const { return _folder + "/" + name; }

    // Adds the authority "trusted" to the system's. Only ever in the private root, whose
    // overlay over / takes the write in its upper layer, a tmpfs that vanishes with the
    // test's namespace: a trust store on anything but that overlay is left alone.
    bool trustOurAuthority() {
        struct statfs place {};
        if (statfs(kSystemTrust, &place) != 0 || place.f_type != OVERLAYFS_SUPER_MAGIC) {
            return false;
        }
        if (!_trusted) {
            std::ifstream authority(path("trusted.crt"));
            std::ofstream store(kSystemTrust, std::ios::app);
            store << "\n" << authority.rdbuf();
            _trusted = static_cast<bool>(store.flush());
        }
        return _trusted;
    }

  private:
    std::string _folder;
    std::string _error;
    bool _trusted = false;
};

TestCertificates& certificates() {
    static TestCertificates made;
    return made;
}

// tests/monitor/tls_peer.py serving one certificate in one way ("answer", "answer-tls1.1",
// "trickle-answer", "trickle-handshake"), stopped by its pid.
class TlsPeer {
  public:
    TlsPeer(const std::string& certificate, const std::string& mode) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        const zpe::UniqueFd reading(ends[0]);
        zpe::UniqueFd writing(ends[1]);
        const TestCertificates& made = certificates();
        _pid = zpe::test::spawnProgram(
            {"/usr/bin/python3", ZPE_TLS_PEER, made.path(certificate + ".crt"),
             made.path(certificate + ".key"), mode},
            {{writing.get(), STDOUT_FILENO}});
        writing.reset();
        // "PORT DUAL", once it listens.
        std::string line;
        pollfd ready{reading.get(), POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&ready, 1, 30000) > 0) {
            char buf[64];
            const ssize_t n = read(reading.get(), buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            line.append(buf, static_cast<size_t>(n));
        }
        std::istringstream(line) >> _port >> _dual;
    }
    ~TlsPeer() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool listening() const { return _port > 0; }
    // Also on ::1.
    bool dual() const { return _dual == 1; }
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(_port) + "/";
    }

  private:
    pid_t _pid = -1;
    int _port = 0;
    int _dual = 0;
};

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

// However the answer's head and body are framed and cut into reads, the status and the
// body come whole.
TEST(HttpClientTest, ReadsAnAnswerHoweverItComes) {
    struct Case {
        const char* name;
        std::string answer;
        int pauseMs;
    };
    const Case cases[] = {
        {"length, a byte at a time", answerWith(201, "made"), 1},
        {"chunked",
         "HTTP/1.1 201 X\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nma\r\n2\r\nde\r\n0\r\n\r\n", 0},
        {"to the connection's end", "HTTP/1.0 201 X\r\n\r\nmade", 0},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(c.answer, c.pauseMs);
        HttpRequest request;
        request.url = peer.url();
        const HttpAnswer answer = zpe::monitor::httpExchange(request);
        EXPECT_EQ(answer.status, 201) << c.name << ": " << answer.error;
        EXPECT_EQ(answer.body, "made") << c.name;
        EXPECT_FALSE(answer.bodyCut) << c.name;
    }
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

// A server that the system trusts and whose certificate names the URL's host answers; SNI
// names a host, never an address. Any other is refused before the request leaves, and so
// is a server that speaks nothing newer than TLS 1.1.
TEST(HttpClientTest, AnswersOverTlsOnlyAServerTrustedForTheHost) {
    TestCertificates& made = certificates();
    ASSERT_EQ(made.error(), "");
    if (!made.trustOurAuthority()) {
        GTEST_SKIP() << kSystemTrust << " is not on the private root's overlay";
    }
    struct Case {
        const char* certificate;
        const char* host;
        const char* mode;
        int status;
        const char* bodyOrError;  // the whole body; the start of the error
    };
    const Case cases[] = {
        {"localhost", "localhost", "answer", 200, "sni=localhost"},
        {"localhost", "127.0.0.1", "answer", 200, "sni="},
        {"localhost", "[::1]", "answer", 200, "sni="},
        {"unknown", "localhost", "answer", 0,
         "the server's certificate is not trusted: The certificate issuer is unknown."},
        {"unknown", "127.0.0.1", "answer", 0, "the server's certificate is not trusted: "},
        {"elsewhere", "localhost", "answer", 0, "the server's certificate is not for localhost"},
        {"localhost", "localhost", "answer-tls1.1", 0, "the TLS handshake failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " at " + c.host + ", " + c.mode);
        const TlsPeer peer(c.certificate, c.mode);
        ASSERT_TRUE(peer.listening());
        if (c.host[0] == '[' && !peer.dual()) {
            continue;  // no IPv6 on loopback here
        }
        HttpRequest request;
        request.url = peer.url(c.host);
        const HttpAnswer answer = zpe::monitor::httpExchange(request);
        EXPECT_EQ(answer.status, c.status) << answer.error;
        if (c.status != 0) {
            EXPECT_EQ(answer.body, c.bodyOrError);
        } else {
            EXPECT_EQ(answer.error.rfind(c.bodyOrError, 0), 0u) << answer.error;
            EXPECT_EQ(answer.body, "");
        }
    }
}

// A peer that sends a byte every 200 ms answers each read in time: only the exchange's
// own deadline ends it, in the TLS handshake as in the answer's head and body.
TEST(HttpClientTest, EndsAnExchangeThatTricklesPastTheDeadline) {
    TestCertificates& made = certificates();
    ASSERT_EQ(made.error(), "");
    const bool tls = made.trustOurAuthority();
    const char* const ways[] = {"http", "trickle-handshake", "trickle-answer"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        // The head alone takes 12 s to trickle, the handshake longer.
        const bool plain = std::string(way) == "http";
        if (!plain && !tls) {
            GTEST_SKIP() << kSystemTrust << " is not on the private root's overlay";
        }
        std::optional<ScriptedPeer> scripted;
        std::optional<TlsPeer> peer;
        HttpRequest request;
        if (plain) {
            scripted.emplace(answerWith(200, std::string(1000, 'x')), 200);
            request.url = scripted->url();
        } else {
            peer.emplace("localhost", way);
            ASSERT_TRUE(peer->listening());
            request.url = peer->url("localhost");
        }
        request.timeoutMs = 500;
        const auto start = std::chrono::steady_clock::now();
        const HttpAnswer answer = zpe::monitor::httpExchange(request);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.error, "no whole answer within 500 ms");
        EXPECT_GE(seconds, 0.5);
        EXPECT_LT(seconds, 6.0);
    }
}

TEST(HttpClientTest, SaysWhyNoAnswerCame) {
    const char* const urls[] = {
        "ftp://127.0.0.1/",  "http:///path",        "no url",
        "http://[::1/",      "http://127.0.0.1:0/", "http://127.0.0.1:65536/",
        "https://user@host/"};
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
