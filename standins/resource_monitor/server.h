#ifndef ZANTO_RESOURCE_MONITOR_SERVER_H
#define ZANTO_RESOURCE_MONITOR_SERVER_H

// The listening side of the local request channel: one Unix-domain stream socket, any
// number of clients served in turn by one poll loop, framed JSON requests and replies
// (request_channel/channel.h).

#include <json/json.h>

#include <sys/types.h>

#include <chrono>
#include <list>
#include <string>

#include "figures.h"

namespace zrm {

// The reply to one request text: {"request":"curr"} gets "success" true and the current
// "data"; anything else gets "success" false and a "reason".
Json::Value replyTo(std::string_view requestText, const FigureSampler& sampler);

class Server {
  public:
    Server(FigureSampler& sampler, std::string socketPath, int intervalMs);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes the instance lock beside the socket, removes a stale socket (one nobody answers
    // on), then binds and listens. Refuses, logging why, when another instance runs or the
    // path is something else than a socket.
    bool open();

    // Serves clients and samples every interval until a signal arrives on `signalFd`.
    void run(int signalFd);

  private:
    struct Connection {
        int fd;
        std::string in;
        std::string out;
        std::chrono::steady_clock::time_point lastActivity;
        bool closeWhenSent;
    };

    void acceptClients();
    // False when the connection is finished and must be closed.
    bool readFrom(Connection& c);
    bool writeTo(Connection& c);
    void handleInput(Connection& c);

    FigureSampler& _sampler;
    std::string _socketPath;
    int _intervalMs;
    int _lockFd = -1;
    int _listenFd = -1;
    ino_t _socketInode = 0;
    std::list<Connection> _connections;
};

}  // namespace zrm

#endif  // ZANTO_RESOURCE_MONITOR_SERVER_H
