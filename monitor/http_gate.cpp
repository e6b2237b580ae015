#include "http_gate.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/text.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "errors.h"
#include "text.h"

namespace zpe::monitor {

namespace {

// The bytes allowed in a method or a header's name (RFC 9110's tchar).
bool isTokenChar(char c) {
    // strchr also matches the string's terminating NUL, so this accepts '\0'. checkRequestHead
    // refuses control characters before any token is tested, and that order has to stay.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The length of the request head at the start of `text`, up to and including its empty
// line (empty lines before the request line are part of it); npos while it is not whole.
size_t headLength(std::string_view text) {
    bool requestLine = false;
    // Each call scans from the start, so no state is kept between peeks. A bare '\n' ends a line
    // as well as "\r\n" does: "a\n\n" gives 3.
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            return std::string_view::npos;
        }
        // For "GET / HTTP/1.1\r\n" at start 0, end is 15 and the length 14. The test end > start
        // keeps an empty line from looking at the byte before it, which belongs to the previous
        // line or lies before the text.
        const size_t length = end - start - (end > start && text[end - 1] == '\r' ? 1 : 0);
        if (length == 0 && requestLine) {
            return end + 1;
        }
        requestLine = requestLine || length > 0;
        start = end + 1;
    }
}

const char* reasonPhrase(unsigned status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 405:
            return "Method Not Allowed";
        case 414:
            return "URI Too Long";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// The status must not be 0, which means that the head passed. The newline is part of the text, so
// gateResponse counts it in Content-Length.
HeadVerdict refuse(unsigned status, std::string text) {
    return HeadVerdict{status, std::move(text) + "\n"};
}

}  // namespace

namespace {

// The parts of a request line, METHOD TARGET VERSION.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

// A refusal of a control character anywhere in the head's lines, or none.
std::optional<HeadVerdict> checkControlCharacters(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        for (const char c : line) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be refused as control characters. Tab is let through, since header values may
            // contain it.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                return refuse(400, "a control character in the request");
            }
        }
    }
    return std::nullopt;
}

// Splits the request line into `ret_line`, and refuses one that is not METHOD TARGET
// HTTP/1.x within the limits of its target; none when it is one.
std::optional<HeadVerdict> checkRequestLine(std::string_view requestLine, const GateLimits& limits,
                                            RequestLine& ret_line) {
    const size_t first = requestLine.find(' ');
    // Without a first space the search is skipped, because npos + 1 would wrap to 0 and search
    // from the beginning.
    const size_t second =
        first == std::string_view::npos ? first : requestLine.find(' ', first + 1);
    // Exactly two spaces are accepted, so "GET  / HTTP/1.1" with a doubled space is refused rather
    // than read as having an empty target.
    if (second == std::string_view::npos ||
        requestLine.find(' ', second + 1) != std::string_view::npos) {
        return refuse(400, "a request line is METHOD TARGET HTTP/1.1");
    }
    const std::string_view method = requestLine.substr(0, first);
    const std::string_view target = requestLine.substr(first + 1, second - first - 1);
    const std::string_view version = requestLine.substr(second + 1);
    if (!isToken(method) || target.empty()) {
        return refuse(400, "a request line is METHOD TARGET HTTP/1.1");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // A well-formed version that is not served gets 505, anything else 400: "HTTP/2.0" gives
        // 505, while "HTTP/2" (6 characters) and "http/1.1" give 400.
        const bool http = version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 &&
                          std::isdigit(static_cast<unsigned char>(version[5])) != 0 &&
                          version[6] == '.' &&
                          std::isdigit(static_cast<unsigned char>(version[7])) != 0;
        return http ? refuse(505, "HTTP/1.0 and HTTP/1.1 only")
                    : refuse(400, "a request line is METHOD TARGET HTTP/1.1");
    }
    if (target.size() > limits.maxTargetBytes) {
        return refuse(414, "the request target is longer than " +
                               std::to_string(limits.maxTargetBytes) + " bytes");
    }
    if (const size_t query = target.find('?'); query != std::string_view::npos) {
        // Arguments are counted as separators plus one: "/?a=1&b=2" has 2, and a bare "/?" counts
        // as 1.
        const auto arguments = static_cast<size_t>(std::count(
                                   target.begin() + static_cast<long>(query), target.end(), '&')) +
                               1;
        if (arguments > limits.maxArguments) {
            return refuse(414,
                          "more than " + std::to_string(limits.maxArguments) + " query arguments");
        }
    }
    ret_line = {method, target, version};
    return std::nullopt;
}

// What the header lines say: whether they name the host, whether a body follows, and
// whether the client waits to be told to send it.
struct HeaderFacts {
    bool host = false;
    bool body = false;
    bool expectation = false;
};

// The headers that must come once at most: a second Host could name another host than
// the one checked, and two lengths or codings of a body leave what follows the head for
// each reader to take its own way.
constexpr const char* kSingleHeaders[] = {"Host", "Content-Length", "Transfer-Encoding"};

// The index of the header `name` in kSingleHeaders; the table's size for another header.
size_t singleHeaderIndex(std::string_view name) {
    const auto* found =
        std::find_if(std::begin(kSingleHeaders), std::end(kSingleHeaders),
                     [&](const char* single) { return equalsIgnoringCase(name, single); });
    return static_cast<size_t>(found - std::begin(kSingleHeaders));
}

// Reads the header lines that follow the request line into `ret_facts`, refusing a folded
// or malformed one, one of kSingleHeaders given twice and a Content-Length that is no
// number; none when they are sound.
std::optional<HeadVerdict> checkHeaders(const std::vector<std::string_view>& lines,
                                        HeaderFacts& ret_facts) {
    HeaderFacts facts;
    bool seen[std::size(kSingleHeaders)] = {};
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (line.front() == ' ' || line.front() == '\t') {
            return refuse(400, "a header line folded onto the next");
        }
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return refuse(400, "a header line is NAME: VALUE");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = tools::trimBlanks(line.substr(colon + 1));
        if (const size_t single = singleHeaderIndex(name); single != std::size(kSingleHeaders)) {
            if (seen[single]) {
                return refuse(
                    400, std::string("the header ") + kSingleHeaders[single] + " is given twice");
            }
            seen[single] = true;
        }
        if (equalsIgnoringCase(name, "Host")) {
            facts.host = true;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            facts.body = true;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
                return refuse(400, "a Content-Length is a number");
            }
            facts.body = facts.body || value.find_first_not_of('0') != std::string_view::npos;
        } else if (equalsIgnoringCase(name, "Expect")) {
            facts.expectation = true;
        }
    }
    ret_facts = facts;
    return std::nullopt;
}

// The request line and the header lines of a whole head, without the empty lines that may
// come before the request line and the one that ends the head; false when there are more
// header lines than `maxHeaderLines`.
bool splitHeadLines(std::string_view head, size_t maxHeaderLines,
                    std::vector<std::string_view>& ret_lines) {
    std::vector<std::string_view> lines;
    bool within = true;
    forEachLine(head, [&](std::string_view line) {
        if (line.empty()) {
            return lines.empty();
        }
        within = lines.size() <= maxHeaderLines;
        lines.push_back(line);
        return within;
    });
    ret_lines = std::move(lines);
    return within;
}

}  // namespace

HeadVerdict checkRequestHead(std::string_view head, const GateLimits& limits) {
    std::vector<std::string_view> lines;
    if (!splitHeadLines(head, limits.maxHeaderLines, lines)) {
        // The HTTP library keeps a record of every header line beside the head's bytes,
        // so many short lines cost it more than the head's size says.
        return refuse(431, "more than " + std::to_string(limits.maxHeaderLines) + " header lines");
    }
    if (lines.empty()) {
        return refuse(400, "no request line");
    }
    if (std::optional<HeadVerdict> refused = checkControlCharacters(lines)) {
        return std::move(*refused);
    }
    RequestLine request;
    if (std::optional<HeadVerdict> refused = checkRequestLine(lines.front(), limits, request)) {
        return std::move(*refused);
    }
    HeaderFacts facts;
    if (std::optional<HeadVerdict> refused = checkHeaders(lines, facts)) {
        return std::move(*refused);
    }
    if (!facts.host && request.version == "HTTP/1.1") {
        return refuse(400, "an HTTP/1.1 request names its host once");
    }
    if (request.method != "GET" && request.method != "HEAD") {
        return refuse(405, "read-only: GET and HEAD only");
    }
    if (facts.body) {
        return refuse(400, "a GET carries no body");
    }
    if (facts.expectation) {
        // The library would answer an expectation with an interim response of its own,
        // without the headers of every response; and a GET has no body to wait for.
        return refuse(417, "a GET carries no body to expect");
    }
    return HeadVerdict{};
}

std::string gateResponse(unsigned status, const std::string& text) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(text.size()) + "\r\n";
    for (const HeaderLine& header : kResponseHeaders) {
        response.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    // HTTP requires a 405 to list the allowed methods; keep this in step with the methods that
    // checkRequestHead lets through.
    if (status == 405) {
        response += "Allow: GET, HEAD\r\n";
    }
    return response + "\r\n" + text;
}

std::string addressKey(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof(v4->sin_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof(v6->sin6_addr));
    }
    return std::string();
}

ConnectionGate::ConnectionGate(UniqueFd listenFd, GateLimits limits, Handover handover)
    : _listenFd(std::move(listenFd)),
      _wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      _limits(limits),
      _handover(std::move(handover)) {
    if (!_wake.valid()) {
        throw tools::Failure(std::string("cannot make the listener's eventfd: ") +
                             zpe::errnoText(errno).text);
    }
}

// The thread uses this object, and destroying a joinable std::thread ends the process, so it must
// be joined first.
ConnectionGate::~ConnectionGate() {
    stop();
}

void ConnectionGate::start() {
    _thread = std::thread([this] { run(); });
}

// Can be called again, or without start(): then there is nothing to join. The waiting list is
// cleared only after the join, as no lock guards it. The eventfd is never read back, so it stays
// readable and a run begun afterwards would end at its first poll.
void ConnectionGate::stop() {
    if (_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(_wake.get(), &one, sizeof(one));
        _thread.join();
    }
    _waiting.clear();
}

// Takes the mutex itself, so a caller must not hold it. An address without a count is ignored,
// which keeps the total from wrapping below zero, and an entry that reaches 0 is erased so that
// the map does not grow with every client ever seen.
void ConnectionGate::handedClosed(const sockaddr* address) {
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _handed.find(addressKey(address));
    if (found != _handed.end() && found->second > 0) {
        --_handedTotal;
        if (--found->second == 0) {
            _handed.erase(found);
        }
    }
}

size_t ConnectionGate::handedOf(const std::string& address) {
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _handed.find(address);
    return found != _handed.end() ? found->second : 0;
}

// Once a byte has come, the deadline is fixed by firstByte; later bytes move lastActivity, which
// then only matters for choosing whom to displace.
ConnectionGate::Clock::time_point ConnectionGate::deadlineOf(const Waiting& w) const {
    return w.started ? w.firstByte + _limits.requestTimeout : w.lastActivity + _limits.idleTimeout;
}

void ConnectionGate::run() {
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        // A head that has not arrived whole in its time is dropped with its connection: the
        // client is too slow to be told, and a byte now and then must not keep its place.
        _waiting.erase(std::remove_if(_waiting.begin(), _waiting.end(),
                                      [&](const Waiting& w) { return now >= deadlineOf(w); }),
                       _waiting.end());
        fds.clear();
        // Slot 0 is the wake-up, slot 1 the listener, and waiting connection i has slot i + 2. The
        // loop after the poll relies on this order.
        fds.push_back(pollfd{_wake.get(), POLLIN, 0});
        fds.push_back(pollfd{_listenFd.get(), POLLIN, 0});
        Clock::time_point next = now + _limits.idleTimeout;
        for (const Waiting& w : _waiting) {
            fds.push_back(pollfd{w.fd.get(), POLLIN | POLLRDHUP, 0});
            next = std::min(next, deadlineOf(w));
        }
        // The cast rounds down, so 1 ms is added: with 3.4 ms left the poll waits 4 ms and wakes
        // past the deadline, instead of waking early and polling again with 0.
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (poll(fds.data(), fds.size(), static_cast<int>(waitMs)) < 0 && errno != EINTR) {
            // Nothing to poll on cannot mend itself; wait, rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (fds[0].revents != 0) {
            return;
        }
        now = Clock::now();
        std::vector<Waiting> still;
        still.reserve(_waiting.size());
        // Connections are looked at before newcomers are accepted: the list still matches the
        // polled slots, and places freed here are available at once.
        for (size_t i = 0; i < _waiting.size(); ++i) {
            const short events = fds[i + 2].revents;
            if (events == 0 || look(_waiting[i], events, now)) {
                still.push_back(std::move(_waiting[i]));
            }
        }
        _waiting.swap(still);
        if (fds[1].revents != 0) {
            acceptClients(now);
        }
    }
}

void ConnectionGate::acceptClients(Clock::time_point now) {
    // Bounded, so that a crowd that keeps connecting still leaves time to serve the others.
    for (size_t accepted = 0; accepted < _limits.maxConnections; ++accepted) {
        Waiting w;
        w.peerLength = sizeof(w.peer);
        w.fd.reset(accept4(_listenFd.get(), reinterpret_cast<sockaddr*>(&w.peer), &w.peerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!w.fd.valid()) {
            if (errno == EMFILE || errno == ENFILE) {
                // The queue stays readable: give the closes of the others time.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        w.address = addressKey(reinterpret_cast<const sockaddr*>(&w.peer));
        // An address's share covers its connections handed over as well as those still waiting
        // here. handedOf() locks the mutex, so it must be called without it.
        const size_t ofAddress =
            handedOf(w.address) + static_cast<size_t>(std::count_if(
                                      _waiting.begin(), _waiting.end(),
                                      [&](const Waiting& o) { return o.address == w.address; }));
        if (ofAddress >= _limits.maxPerAddress) {
            continue;  // refused: its address holds its share, which stays
        }
        size_t total = _waiting.size();
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            total += _handedTotal;
        }
        // With a limit of 64, 40 handed over and 24 waiting make it full, and the idlest of the 24
        // gives way. Handed counts are raised only by this thread, so a change by another thread
        // in the meantime can only lower the real total.
        if (total >= _limits.maxConnections) {
            const auto idlest = std::min_element(
                _waiting.begin(), _waiting.end(),
                [](const Waiting& a, const Waiting& b) { return a.lastActivity < b.lastActivity; });
            if (idlest == _waiting.end()) {
                continue;  // refused: every connection is being answered
            }
            _waiting.erase(idlest);
        }
        w.lastActivity = now;
        _waiting.push_back(std::move(w));
    }
}

bool ConnectionGate::look(Waiting& w, short events, Clock::time_point now) {
    thread_local std::string buffer;
    // One byte more than the limit tells a head that may still finish from one that is too long:
    // with 16384, an unfinished head is kept at 16384 bytes seen and refused at 16385.
    buffer.resize(_limits.maxHeadBytes + 1);
    // Peeking leaves the bytes in the socket, so whoever takes the connection over reads the
    // request from its beginning.
    const ssize_t got = recv(w.fd.get(), buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
        return false;  // the client went
    }
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    const auto seen = static_cast<size_t>(got);
    if (!w.started) {
        w.started = true;
        w.firstByte = now;
    }
    // Only growth counts as activity, since each peek returns the earlier bytes again.
    if (seen > w.peeked) {
        w.peeked = seen;
        w.lastActivity = now;
    }
    const std::string_view text(buffer.data(), seen);
    const size_t head = headLength(text);
    if (head == std::string_view::npos) {
        if (seen > _limits.maxHeadBytes) {
            answerAndClose(w, seen,
                           text.find('\n') == std::string_view::npos
                               ? refuse(414, "the request line is longer than " +
                                                 std::to_string(_limits.maxHeadBytes) + " bytes")
                               : refuse(431, "the request head is longer than " +
                                                 std::to_string(_limits.maxHeadBytes) + " bytes"));
            return false;
        }
        // The peek came after the poll that reported the end of sending, so it saw everything the
        // client will send.
        if ((events & POLLRDHUP) != 0) {
            return false;  // the client sends no more, and what it sent is no request
        }
        // Woken again only when more has come, not for the bytes already seen.
        const int more = static_cast<int>(seen) + 1;
        // After 100 bytes seen the mark is 101. Should setting it fail, the connection is dropped,
        // because the peeked bytes would make every poll return at once.
        return setsockopt(w.fd.get(), SOL_SOCKET, SO_RCVLOWAT, &more, sizeof(more)) == 0;
    }
    const HeadVerdict verdict = checkRequestHead(text.substr(0, head), _limits);
    if (verdict.status != 0) {
        answerAndClose(w, head, verdict);
        return false;
    }
    // The mark goes back to 1 because it stays with the socket: left above the head's length, it
    // would keep the next reader waiting for bytes that may never come.
    const int one = 1;
    (void)setsockopt(w.fd.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        // Counted before the handover, because the connection may be closed on another thread
        // before the call returns, and handedClosed() would then find nothing to take off. The
        // lock is released first, so that handedClosed() can take it even from within the
        // handover.
        ++_handed[w.address];
        ++_handedTotal;
    }
    if (!_handover(w.fd.release(), reinterpret_cast<const sockaddr*>(&w.peer), w.peerLength)) {
        handedClosed(reinterpret_cast<const sockaddr*>(&w.peer));
    }
    return false;
}

void ConnectionGate::answerAndClose(Waiting& w, size_t headBytes, const HeadVerdict& verdict) {
    // The head is taken first: a socket closed with unread bytes is reset, which could
    // drop the answer before the client reads it.
    std::string taken(headBytes, '\0');
    (void)!recv(w.fd.get(), taken.data(), taken.size(), MSG_DONTWAIT);
    // Sent in one try without waiting, so a client that does not read cannot stall the gate's
    // thread; MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
    const std::string response = gateResponse(verdict.status, verdict.text);
    (void)!send(w.fd.get(), response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Tells the client that the response is complete. The descriptor itself goes when look()
    // returns false and run() leaves the connection out of the list it keeps.
    shutdown(w.fd.get(), SHUT_WR);
}

}  // namespace zpe::monitor
