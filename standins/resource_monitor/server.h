#ifndef ZANTO_RESOURCE_MONITOR_SERVER_H
#define ZANTO_RESOURCE_MONITOR_SERVER_H

// The listening side of the local request channel: one Unix-domain stream socket, any
// number of clients served in turn by one poll loop, framed JSON requests and replies
// (zantoplatform/channel.h).
//
// No local user can starve the others: a request must arrive whole within a short time of
// its first byte, a user holds at most a quarter of the connection slots, and when the
// slots are full a newcomer takes the slot of the connection idle longest.

#include <json/json.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

#include <zantoutil/unique_fd.h>
#include "figures.h"

namespace zpe::resource_monitor {

// The reply to one request text: {"request":"curr"} gets "success" true and the current
// "data"; anything else gets "success" false and a "reason".
Json::Value replyTo(std::string_view requestText, const FigureSampler& sampler);

// How many clients the service holds at once, and how long it waits for them.
struct ClientLimits {
    size_t maxConnections = 64;
    // A quarter of the slots: four busy users still leave room for everybody else.
    size_t maxConnectionsPerUid = 16;
    // From the first byte of a request to its last; later bytes do not extend it.
    std::chrono::milliseconds requestTimeout{2000};
    // A connection on which nothing moves for this long is closed.
    std::chrono::milliseconds idleTimeout{10000};
};

class Server {
  public:
    using Clock = std::chrono::steady_clock;

    Server(FigureSampler& sampler, std::string socketPath, int intervalMs,
           ClientLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes the instance lock beside the socket, removes a stale socket (one nobody answers
    // on), then binds and listens. Refuses, with the reason in `ret_reason`, when another
    // instance runs (naming its pid) or the path is something else than a socket.
    bool open(std::string& ret_reason);

    // Serves the listening socket `fd` that the service manager handed over instead of
    // binding one; the manager owns its path, so the service never removes it.
    bool adopt(int fd, std::string& ret_reason);

    // The path of the socket served: the one handed over, if it was.
    const std::string& socketPath() const { return _socketPath; }

    // Calls `beat` every `period` from the loop, for a supervisor that watches the service.
    void setHeartbeat(std::chrono::microseconds period, std::function<void()> beat);

    // Serves clients and samples every interval until a signal arrives on `signalFd`:
    // then true. False when the loop cannot go on (poll failed), after logging why.
    bool run(int signalFd);

  private:
    struct Connection {
        zpe::UniqueFd fd;
        uid_t uid;
        std::string in;
        std::string out;
        Clock::time_point lastActivity;
        // When the first byte of the request now in `in` came.
        Clock::time_point requestStarted;
        bool closeWhenSent = false;
    };
    using ConnectionList = std::list<Connection>;

    bool takeInstanceLock(std::string& ret_reason);
    bool bindSocket(std::string& ret_reason);

    // One round of the loop, in order.
    void collectPollSet(int signalFd);
    bool waitForEvents();
    void runDueTimers();
    void serveReadyConnections();
    void closeExpiredConnections();
    void acceptClients();

    Clock::time_point nextDeadline() const;
    void renderCurrentReply();
    void makeRoomFor(uid_t uid);
    // Serves what has arrived on `c` and sends what is owed; false when `c` is finished.
    bool serve(Connection& c, short revents);
    bool readFrom(Connection& c);
    bool writeTo(Connection& c);
    void handleInput(Connection& c);

    FigureSampler& _sampler;
    std::string _socketPath;
    std::chrono::milliseconds _interval;
    ClientLimits _limits;
    zpe::UniqueFd _lockFd;
    zpe::UniqueFd _listenFd;
    // The socket's inode when this instance bound it, so that it removes only its own.
    ino_t _socketInode = 0;
    bool _ownsSocketPath = false;

    // The framed reply to {"request":"curr"}, made once per sample.
    std::string _currentReply;
    Clock::time_point _nextSample;

    std::chrono::microseconds _heartbeatPeriod{0};
    std::function<void()> _beat;
    Clock::time_point _nextBeat;

    ConnectionList _connections;
    std::vector<pollfd> _pollFds;
    std::vector<ConnectionList::iterator> _polled;
};

}  // namespace zpe::resource_monitor

#endif  // ZANTO_RESOURCE_MONITOR_SERVER_H
