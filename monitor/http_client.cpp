#include "http_client.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/unique_fd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

namespace zpe::monitor {

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

using AddressesOwner = Owned<addrinfo, freeaddrinfo>;
using SessionOwner = Owned<gnutls_session_int, gnutls_deinit>;
using CredentialsOwner =
    Owned<gnutls_certificate_credentials_st, gnutls_certificate_free_credentials>;

void freeGnutlsText(unsigned char* text) {
    gnutls_free(text);
}
using GnutlsTextOwner = Owned<unsigned char, freeGnutlsText>;

// What a request's URL names: the host as getaddrinfo and the certificate's check take it
// (an IPv6 literal without its brackets), the port, and the authority as written, for the
// Host header.
struct Url {
    bool tls = false;
    std::string host;
    std::string port;
    std::string authority;
    std::string target;
};

bool isPort(const std::string& text) {
    constexpr unsigned long kLastPort = 65535;
    return !text.empty() && text.size() <= 5 &&
           text.find_first_not_of("0123456789") == std::string::npos && std::stoul(text) >= 1 &&
           std::stoul(text) <= kLastPort;
}

// "[::1]:9093" -> host "::1", port "9093"; "host" -> "host", `defaultPort`. A user's name
// before the host is refused, rather than taken for a host.
bool splitAuthority(const std::string& authority, const char* defaultPort, std::string& ret_host,
                    std::string& ret_port) {
    std::string host;
    size_t portAt = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1 ||
            (close + 1 < authority.size() && authority[close + 1] != ':')) {
            return false;
        }
        host = authority.substr(1, close - 1);
        portAt = close + 1 < authority.size() ? close + 2 : portAt;
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        portAt = colon == std::string::npos ? colon : colon + 1;
    }
    if (host.empty() || host.find('@') != std::string::npos) {
        return false;
    }
    const std::string port = portAt == std::string::npos ? defaultPort : authority.substr(portAt);
    if (!isPort(port)) {
        return false;
    }
    ret_host = std::move(host);
    ret_port = port;
    return true;
}

// "https://[::1]:9093/alerts/api?x=1" -> host "::1", port "9093", target "/alerts/api?x=1".
bool parseUrl(const std::string& url, Url& ret_url) {
    Url parsed;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const std::string name = url.substr(0, scheme);
    if (name != "http" && name != "https") {
        return false;
    }
    parsed.tls = name == "https";
    const size_t start = scheme + 3;
    const size_t path = url.find_first_of("/?", start);
    parsed.authority = url.substr(start, path == std::string::npos ? path : path - start);
    parsed.target = path == std::string::npos ? "/" : url.substr(path);
    if (parsed.target[0] == '?') {
        parsed.target.insert(0, "/");
    }
    if (!splitAuthority(parsed.authority, parsed.tls ? "443" : "80", parsed.host, parsed.port)) {
        return false;
    }
    ret_url = std::move(parsed);
    return true;
}

bool isIpLiteral(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The one deadline of an exchange. Every wait (the connection, the TLS handshake, each read
// and each write) polls against it, so that a peer that answers each read in time, a byte
// at a time, still cannot hold the exchange past it.
class Deadline {
  public:
    explicit Deadline(int timeoutMs)
        : _end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    // Waits until `fd` is ready for `events` (or has failed: the call that follows says
    // how); false once the deadline has passed.
    bool wait(int fd, short events) const {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                _end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{fd, events, 0};
            const int ready = poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                return false;
            }
        }
    }

  private:
    std::chrono::steady_clock::time_point _end;
};

// The first buffer of a sequence that is not empty (an empty one when all are): the stream
// reads or writes one buffer at a time.
template <typename Buffer, typename Sequence>
Buffer firstFilled(const Sequence& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
        const Buffer buffer(*it);
        if (buffer.size() > 0) {
            return buffer;
        }
    }
    return Buffer();
}

// The throwing form of a stream's call, which Beast's stream concepts ask for beside the one
// with an error code (the only one that this client calls).
template <typename Call>
size_t orThrow(Call call) {
    error_code ec;
    const size_t n = call(ec);
    if (ec) {
        throw boost::system::system_error(ec);
    }
    return n;
}

// A connection to the URL's server, and a TLS session on it for https: a stream that Beast
// reads and writes (SyncReadStream, SyncWriteStream) over a non-blocking socket. Every
// wait ends at the exchange's deadline. A failure is kept in a few words (failure()) and
// given to Beast as an error code, which ends its read or write.
class Transport {
  public:
    Transport(const Deadline& deadline, int timeoutMs)
        : _deadline(deadline), _timeoutMs(timeoutMs) {}

    // Connects to the URL's host (each of its addresses in turn), and for https shakes
    // hands and checks the server's certificate; false with failure() set otherwise.
    bool open(const Url& url) { return connect(url) && (!url.tls || shakeHands(url.host)); }

    const std::string& failure() const { return _failure; }

    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        const auto buffer = firstFilled<net::mutable_buffer>(buffers);
        return retry(
            [&] {
                return _session ? gnutls_record_recv(_session.get(), buffer.data(), buffer.size())
                                : recv(_socket.get(), buffer.data(), buffer.size(), 0);
            },
            buffer.size(), POLLIN, "cannot read the answer: ", ec);
    }
    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return orThrow([&](error_code& ec) { return read_some(buffers, ec); });
    }

    template <typename ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        const auto buffer = firstFilled<net::const_buffer>(buffers);
        // After GNUTLS_E_AGAIN the session is given the same data again, as it must be.
        // MSG_NOSIGNAL (GNUTLS_NO_SIGNAL for the session): a server that has gone away is
        // an error of the write, not a SIGPIPE.
        return retry(
            [&] {
                return _session ? gnutls_record_send(_session.get(), buffer.data(), buffer.size())
                                : ::send(_socket.get(), buffer.data(), buffer.size(), MSG_NOSIGNAL);
            },
            buffer.size(), POLLOUT, "cannot send the request: ", ec);
    }
    template <typename ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return orThrow([&](error_code& ec) { return write_some(buffers, ec); });
    }

  private:
    bool fail(std::string text, error_code& ec) {
        _failure = std::move(text);
        ec = net::error::make_error_code(net::error::connection_aborted);
        return false;
    }
    bool fail(std::string text) {
        error_code ec;
        return fail(std::move(text), ec);
    }
    bool failAtDeadline(error_code& ec) {
        return fail("no whole answer within " + std::to_string(_timeoutMs) + " ms", ec);
    }
    bool failAtDeadline() {
        error_code ec;
        return failAtDeadline(ec);
    }

    bool connect(const Url& url) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        AddressesOwner addresses;
        const int found =
            getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, outPtr(addresses));
        if (found != 0) {
            return fail("cannot resolve " + url.host + ": " + gai_strerror(found));
        }
        std::string why;
        for (const addrinfo* address = addresses.get(); address != nullptr;
             address = address->ai_next) {
            UniqueFd socket(::socket(address->ai_family,
                                     address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                     address->ai_protocol));
            if (!socket.valid()) {
                why = errnoText().text;
                continue;
            }
            if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0 &&
                errno != EINPROGRESS) {
                why = errnoText().text;
                continue;
            }
            if (!_deadline.wait(socket.get(), POLLOUT)) {
                return failAtDeadline();
            }
            int error = 0;
            socklen_t length = sizeof(error);
            if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (error == 0) {
                _socket = std::move(socket);
                return true;
            }
            why = errnoText(error).text;
        }
        return fail("cannot connect to " + url.authority + ": " + why);
    }

    // The server's certificate is checked against the system's authorities and for the
    // URL's host (its name, or its address for an IP literal); SNI names a host name only,
    // never an address.
    bool shakeHands(const std::string& host) {
        int rc = gnutls_certificate_allocate_credentials(outPtr(_credentials));
        if (rc < 0) {
            return fail(std::string("cannot set up TLS: ") + gnutls_strerror(rc));
        }
        rc = gnutls_certificate_set_x509_system_trust(_credentials.get());
        if (rc < 0) {
            return fail(std::string("cannot read the system's trusted authorities: ") +
                        gnutls_strerror(rc));
        }
        rc = gnutls_init(outPtr(_session), GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
        if (rc < 0) {
            return fail(std::string("cannot set up TLS: ") + gnutls_strerror(rc));
        }
        gnutls_session_t session = _session.get();
        // The system's priorities, without the versions before TLS 1.2.
        const char* errorAt = nullptr;
        rc = gnutls_set_default_priority_append(session, "-VERS-TLS1.1:-VERS-TLS1.0", &errorAt, 0);
        if (rc >= 0) {
            rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, _credentials.get());
        }
        if (rc >= 0 && !isIpLiteral(host)) {
            rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
        }
        if (rc < 0) {
            return fail(std::string("cannot set up TLS: ") + gnutls_strerror(rc));
        }
        gnutls_session_set_verify_cert(session, host.c_str(), 0);
        gnutls_transport_set_int(session, _socket.get());
        for (;;) {
            rc = gnutls_handshake(session);
            if (rc == GNUTLS_E_SUCCESS) {
                return true;
            }
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                if (!waitForSession()) {
                    return failAtDeadline();
                }
            } else if (gnutls_error_is_fatal(rc) != 0) {
                return fail(rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR
                                ? certificateRefusal(host)
                                : std::string("the TLS handshake failed: ") + gnutls_strerror(rc));
            }
        }
    }

    // "the server's certificate is not trusted: The certificate issuer is unknown."
    std::string certificateRefusal(const std::string& host) const {
        const unsigned status = gnutls_session_get_verify_cert_status(_session.get());
        gnutls_datum_t printed{};
        std::string detail;
        if (gnutls_certificate_verification_status_print(
                status, gnutls_certificate_type_get(_session.get()), &printed, 0) == 0) {
            const GnutlsTextOwner owner(printed.data);
            detail.assign(reinterpret_cast<const char*>(printed.data), printed.size);
        }
        // gnutls says "The certificate is NOT trusted." before each reason: the reasons alone.
        const std::string notTrusted = "The certificate is NOT trusted. ";
        if (detail.rfind(notTrusted, 0) == 0) {
            detail.erase(0, notTrusted.size());
        }
        while (!detail.empty() && detail.back() == ' ') {
            detail.pop_back();
        }
        return ((status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0
                    ? "the server's certificate is not for " + host
                    : std::string("the server's certificate is not trusted")) +
               (detail.empty() ? "" : ": " + detail);
    }

    // Waits for what the TLS session last asked of the socket: to read or to write.
    bool waitForSession() const {
        return _deadline.wait(_socket.get(),
                              gnutls_record_get_direction(_session.get()) == 1 ? POLLOUT : POLLIN);
    }

    // Runs `step`, one read or write of `size` bytes on the session or the socket, until it
    // moves some, fails, or would block past the deadline. A read of nothing is the end of
    // the answer's stream, which Beast is told as net::error::eof.
    template <typename Step>
    size_t retry(Step step, size_t size, short events, const char* failing, error_code& ec) {
        ec = {};
        if (size == 0) {
            return 0;
        }
        for (;;) {
            const ssize_t n = step();
            if (n > 0) {
                return static_cast<size_t>(n);
            }
            if (n == 0) {
                ec = net::error::make_error_code(net::error::eof);
                return 0;
            }
            bool again = false;
            if (_session) {
                // A TLS session that ends without its close is not taken for the end of
                // the answer: where the body runs to the connection's end, it may be cut.
                again = n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED;
                if (!again) {
                    fail(failing + std::string(gnutls_strerror(static_cast<int>(n))), ec);
                    return 0;
                }
            } else {
                again = errno == EAGAIN || errno == EINTR;
                if (!again) {
                    fail(failing + std::string(errnoText().text), ec);
                    return 0;
                }
            }
            if (!(_session ? waitForSession() : _deadline.wait(_socket.get(), events))) {
                failAtDeadline(ec);
                return 0;
            }
        }
    }

    const Deadline& _deadline;
    int _timeoutMs;
    std::string _failure;
    UniqueFd _socket;
    // The session goes before the credentials it uses.
    CredentialsOwner _credentials;
    SessionOwner _session;
};

// An answer's body, of which the first `limit` bytes are kept: the rest is read and
// dropped, or refused (http::error::body_limit) where the body must be read whole.
struct KeptBody {
    struct value_type {
        std::string kept;
        size_t limit = 0;
        bool refuseLonger = false;
        bool cut = false;
    };

    class reader {
      public:
        template <bool isRequest, typename Fields>
        reader(http::header<isRequest, Fields>& /*head*/, value_type& body) : _body(body) {}

        void init(const boost::optional<std::uint64_t>& /*length*/, error_code& ec) { ec = {}; }

        template <typename ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            size_t taken = 0;
            for (auto it = net::buffer_sequence_begin(buffers);
                 it != net::buffer_sequence_end(buffers); ++it) {
                const net::const_buffer buffer(*it);
                const size_t room = _body.limit - _body.kept.size();
                _body.kept.append(static_cast<const char*>(buffer.data()),
                                  std::min(buffer.size(), room));
                if (buffer.size() > room) {
                    _body.cut = true;
                    if (_body.refuseLonger) {
                        ec = http::error::body_limit;
                        return taken;
                    }
                }
                taken += buffer.size();
            }
            return taken;
        }

        void finish(error_code& ec) { ec = {}; }

      private:
        value_type& _body;
    };
};

http::request<http::string_body> requestOf(const HttpRequest& request, const Url& url) {
    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(url.target);
    message.version(11);
    message.set(http::field::host, url.authority);
    message.set(http::field::user_agent, "zantoperfevent-monitor/" ZPE_VERSION);
    message.set(http::field::accept, "*/*");
    // One request per connection: the server closes it after its answer.
    message.set(http::field::connection, "close");
    if (!request.body.empty()) {
        message.set(http::field::content_type, request.contentType);
        message.body() = request.body;
    }
    message.prepare_payload();
    return message;
}

// Why a write or a read that Beast ended with `ec` brought no answer.
std::string failureOf(const error_code& ec, const Transport& transport,
                      const HttpRequest& request) {
    if (!transport.failure().empty()) {
        return transport.failure();
    }
    if (ec == http::error::body_limit) {
        return "the answer is larger than " + std::to_string(request.keptBytes) + " bytes";
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return "the server closed the connection before its whole answer";
    }
    return "the answer is not HTTP: " + ec.message();
}

}  // namespace

HttpAnswer httpExchange(const HttpRequest& request) {
    HttpAnswer answer;
    try {
        Url url;
        if (!parseUrl(request.url, url)) {
            answer.error = "not an http or https URL";
            return answer;
        }
        const Deadline deadline(request.timeoutMs);
        Transport transport(deadline, request.timeoutMs);
        if (!transport.open(url)) {
            answer.error = transport.failure();
            return answer;
        }
        error_code ec;
        http::request<http::string_body> message = requestOf(request, url);
        http::write(transport, message, ec);
        if (ec) {
            answer.error = failureOf(ec, transport, request);
            return answer;
        }
        http::response_parser<KeptBody> parser;
        // The body's bound is KeptBody's; the head keeps Beast's own bound. Not boost::none:
        // Beast 1.74 takes a Content-Length for more than none.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        KeptBody::value_type& body = parser.get().body();
        body.limit = request.keptBytes;
        body.refuseLonger = request.refuseLonger;
        boost::beast::flat_buffer buffer;
        http::read(transport, buffer, parser, ec);
        if (ec) {
            answer.bodyCut = body.cut;
            answer.error = failureOf(ec, transport, request);
            return answer;
        }
        answer.status = static_cast<int>(parser.get().result_int());
        answer.body = std::move(body.kept);
        answer.bodyCut = body.cut;
    } catch (const std::exception& e) {
        answer = HttpAnswer{};
        answer.error = e.what();
    }
    return answer;
}

}  // namespace zpe::monitor
