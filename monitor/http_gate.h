#ifndef ZPE_MONITOR_HTTP_GATE_H
#define ZPE_MONITOR_HTTP_GATE_H

// The door of the monitor's HTTP listener: it accepts the connections itself and hands a
// connection to the HTTP library only once its request head has arrived whole and proved
// to be one that the listener serves. So no client, however slow or malformed, holds the
// library or gets one of its own error pages:
//
// - a request head must arrive whole within 2 s of its first byte, whatever trickles in
//   meanwhile; a connection that sends nothing is closed after 10 s;
// - at most 64 connections at once, and 16 per client address: a newcomer beyond the
//   address's share is refused (closed at once) and the connections that the address
//   holds stay; a newcomer beyond the 64 takes the place of the waiting connection idle
//   longest (since it was accepted or last sent a byte), or is refused when every
//   connection is being answered. Nothing waits in the kernel's queue;
// - a head that is not a bounded GET or HEAD without a body, of HTTP/1.0 or 1.1, that
//   names its host once at most, gets the gate's own answer (400, 405, 414, 417, 431 or
//   505) with the headers of every response. The gate is the listener's one refusal of
//   methods and bodies: what it hands over is a request that the library answers through
//   the listener's handler, never with a page of its own;
// - every response closes its connection, so that each request passes the gate.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zantoutil/unique_fd.h>

namespace zpe::monitor {

struct GateLimits {
    size_t maxConnections = 64;
    size_t maxPerAddress = 16;
    std::chrono::milliseconds requestTimeout{2000};  // from the first byte to the head's end
    std::chrono::milliseconds idleTimeout{10000};    // connected, and not a byte sent
    size_t maxHeadBytes = size_t{16} * 1024;
    size_t maxHeaderLines = 100;
    size_t maxTargetBytes = 4096;
    size_t maxArguments = 64;
};

// The headers of every response, the pages' and the gate's own refusals alike.
struct HeaderLine {
    const char* name;
    const char* value;
};
inline constexpr HeaderLine kResponseHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    // The page runs nothing but its own files and never sits in another site's frame.
    {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
    {"Connection", "close"},
};

// What the gate makes of a whole request head (its request line and header lines, up to
// the empty line): status 0 when the library may answer it, else the status and the text
// of the gate's answer.
struct HeadVerdict {
    unsigned status = 0;
    std::string text;
};
HeadVerdict checkRequestHead(std::string_view head, const GateLimits& limits);

// The whole response of the gate: status line, the headers of every response, the text.
std::string gateResponse(unsigned status, const std::string& text);

class ConnectionGate {
  public:
    // Hands over a connection whose head arrived whole and passed: true when the library
    // took it (it owns the descriptor either way).
    using Handover = std::function<bool(int fd, const sockaddr* address, socklen_t length)>;

    // Serves the listening socket `listenFd`, once started, on a thread of its own.
    ConnectionGate(UniqueFd listenFd, GateLimits limits, Handover handover);
    ~ConnectionGate();
    void start();
    // Stops the thread and closes the connections that wait; the counts of those handed
    // over stay for handedClosed.
    void stop();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // The library closed a connection that it was handed: its address has one less.
    void handedClosed(const sockaddr* address);

  private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        UniqueFd fd;
        std::string address;  // the client's address bytes, the key of its share
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        Clock::time_point lastActivity;
        Clock::time_point firstByte;
        bool started = false;  // a byte has come
        size_t peeked = 0;
    };

    void run();
    Clock::time_point deadlineOf(const Waiting& w) const;
    void acceptClients(Clock::time_point now);
    // Reads what has come on `w` (polled with `events`) without taking it; false when `w`
    // is done with (handed over, answered or closed).
    bool look(Waiting& w, short events, Clock::time_point now);
    void answerAndClose(Waiting& w, size_t headBytes, const HeadVerdict& verdict);
    size_t handedOf(const std::string& address);

    UniqueFd _listenFd;
    UniqueFd _wake;  // an eventfd: the destructor's word to stop
    GateLimits _limits;
    Handover _handover;
    std::vector<Waiting> _waiting;  // the thread's alone
    std::mutex _mutex;              // guards the counts of connections handed over
    std::map<std::string, size_t> _handed;
    size_t _handedTotal = 0;
    std::thread _thread;
};

// The bytes that identify a client's address: 4 for IPv4, 16 for IPv6. (An IPv6 listener
// is IPv6 only, so no client comes as an IPv4-mapped address.)
std::string addressKey(const sockaddr* address);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HTTP_GATE_H
