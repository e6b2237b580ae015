#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <zantoplatform/channel.h>

namespace zrm {

namespace {

namespace channel = zplat::channel;
using Clock = std::chrono::steady_clock;

// Clients beyond this many are turned away at once rather than starve the others.
constexpr size_t kMaxConnections = 64;
// A client that neither sends nor reads for this long is dropped.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
// Replies queued for a client that does not read them: stop reading its requests first.
constexpr size_t kMaxQueuedOutput = size_t{4} * 1024 * 1024;

Json::Value failure(const char* reason) {
    Json::Value reply(Json::objectValue);
    reply["success"] = false;
    reply["reason"] = reason;
    return reply;
}

std::string frameOf(const Json::Value& reply) {
    static const Json::StreamWriterBuilder writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    return channel::encodeFrame(Json::writeString(writer, reply));
}

bool makeSockaddr(const std::string& path, sockaddr_un& ret_addr) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ret_addr = addr;
    return true;
}

// True when a server answers on the socket at `path`.
bool someoneListens(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return answered;
}

}  // namespace

Json::Value replyTo(std::string_view requestText, const FigureSampler& sampler) {
    Json::Value request;
    if (!channel::parseMessage(requestText, request) || !request.isObject() ||
        !request["request"].isString()) {
        return failure("malformed request");
    }
    if (request["request"].asString() != "curr") {
        return failure("unknown request");
    }
    Json::Value data;
    std::string reason;
    if (!sampler.currentFigures(data, reason)) {
        return failure(reason.c_str());
    }
    Json::Value reply(Json::objectValue);
    reply["success"] = true;
    reply["data"].swap(data);
    return reply;
}

Server::Server(FigureSampler& sampler, std::string socketPath, int intervalMs)
    : _sampler(sampler), _socketPath(std::move(socketPath)), _intervalMs(intervalMs) {}

Server::~Server() {
    for (const Connection& c : _connections) {
        close(c.fd);
    }
    if (_listenFd >= 0) {
        close(_listenFd);
        // Remove the socket only if it is still the one this instance made.
        struct stat st {};
        if (lstat(_socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == _socketInode) {
            unlink(_socketPath.c_str());
        }
    }
    if (_lockFd >= 0) {
        close(_lockFd);
    }
}

bool Server::open() {
    sockaddr_un addr{};
    if (!makeSockaddr(_socketPath, addr)) {
        syslog(LOG_ERR, "socket path too long or empty: %s", _socketPath.c_str());
        return false;
    }
    const size_t slash = _socketPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = _socketPath.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            syslog(LOG_ERR, "cannot create %s: %m", dir.c_str());
            return false;
        }
    }

    // The lock closes the race of two instances starting at once: whoever holds it owns
    // the socket path, and a socket found there by the holder is stale unless it answers.
    const std::string lockPath = _socketPath + ".lock";
    _lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_lockFd < 0) {
        syslog(LOG_ERR, "cannot open %s: %m", lockPath.c_str());
        return false;
    }
    if (flock(_lockFd, LOCK_EX | LOCK_NB) != 0) {
        syslog(LOG_ERR, "another instance is running on %s", _socketPath.c_str());
        return false;
    }
    struct stat st {};
    if (lstat(_socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            syslog(LOG_ERR, "%s exists and is not a socket", _socketPath.c_str());
            return false;
        }
        if (someoneListens(addr)) {
            syslog(LOG_ERR, "another instance is running on %s", _socketPath.c_str());
            return false;
        }
        unlink(_socketPath.c_str());
    }

    _listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Any local user may ask for the figures (clients check that the answer comes from
    // root or from themselves). The socket is made with mode 0666 at once, by the umask,
    // rather than changed by name afterwards.
    const mode_t savedUmask = umask(0111);
    const int bound = _listenFd < 0
                          ? -1
                          : bind(_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    umask(savedUmask);
    if (bound != 0) {
        syslog(LOG_ERR, "cannot bind %s: %m", _socketPath.c_str());
        if (_listenFd >= 0) {
            close(_listenFd);
            _listenFd = -1;
        }
        return false;
    }
    if (lstat(_socketPath.c_str(), &st) != 0 || listen(_listenFd, 128) != 0) {
        syslog(LOG_ERR, "cannot listen on %s: %m", _socketPath.c_str());
        close(_listenFd);
        _listenFd = -1;
        unlink(_socketPath.c_str());
        return false;
    }
    _socketInode = st.st_ino;
    return true;
}

void Server::acceptClients() {
    for (;;) {
        const int fd = accept4(_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN: no more waiting; anything else: try again at the next poll
        }
        if (_connections.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        _connections.push_back(Connection{fd, {}, {}, Clock::now(), false});
    }
}

void Server::handleInput(Connection& c) {
    while (!c.closeWhenSent && c.in.size() >= channel::kHeaderSize) {
        const uint32_t length = channel::decodeFrameLength(c.in.data());
        if (length > channel::kMaxRequestSize) {
            // The stream cannot be resynchronised after a bogus length: answer and hang up.
            c.out += frameOf(failure("request too large"));
            c.in.clear();
            c.closeWhenSent = true;
            return;
        }
        if (c.in.size() < channel::kHeaderSize + length) {
            return;
        }
        const std::string_view text(c.in.data() + channel::kHeaderSize, length);
        c.out += frameOf(replyTo(text, _sampler));
        c.in.erase(0, channel::kHeaderSize + length);
    }
}

bool Server::readFrom(Connection& c) {
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            c.lastActivity = Clock::now();
            handleInput(c);
            if (c.closeWhenSent || c.out.size() >= kMaxQueuedOutput) {
                return true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // End of the client's stream (or an error): send what is owed, then close.
        c.closeWhenSent = true;
        return !c.out.empty() && n == 0;
    }
}

bool Server::writeTo(Connection& c) {
    while (!c.out.empty()) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            c.lastActivity = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return !c.closeWhenSent;
}

void Server::run(int signalFd) {
    auto nextSample = Clock::now() + std::chrono::milliseconds(_intervalMs);
    std::vector<pollfd> fds;
    std::vector<std::list<Connection>::iterator> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        fds.push_back(pollfd{signalFd, POLLIN, 0});
        fds.push_back(pollfd{_listenFd, POLLIN, 0});
        for (auto it = _connections.begin(); it != _connections.end(); ++it) {
            short events = 0;
            if (!it->closeWhenSent && it->out.size() < kMaxQueuedOutput) {
                events |= POLLIN;
            }
            if (!it->out.empty()) {
                events |= POLLOUT;
            }
            fds.push_back(pollfd{it->fd, events, 0});
            owners.push_back(it);
        }
        const auto now = Clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSample - now);
        const int n =
            poll(fds.data(), fds.size(), wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
        if (n < 0 && errno != EINTR) {
            syslog(LOG_ERR, "poll failed: %m");
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                return;
            }
        }
        if (Clock::now() >= nextSample) {
            if (!_sampler.sample()) {
                syslog(LOG_ERR, "cannot sample /proc/stat or /proc/diskstats");
            }
            nextSample += std::chrono::milliseconds(_intervalMs);
            if (nextSample <= Clock::now()) {
                nextSample = Clock::now() + std::chrono::milliseconds(_intervalMs);
            }
        }
        for (size_t i = 0; i < owners.size(); ++i) {
            Connection& c = *owners[i];
            const short revents = fds[i + 2].revents;
            bool keep = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                keep = readFrom(c);
            }
            if (keep && !c.out.empty()) {
                keep = writeTo(c);
            } else if (keep && c.closeWhenSent) {
                keep = false;
            }
            if (keep && Clock::now() - c.lastActivity > kIdleTimeout) {
                keep = false;
            }
            if (!keep) {
                close(c.fd);
                _connections.erase(owners[i]);
            }
        }
        if (fds[1].revents & POLLIN) {
            acceptClients();
        }
    }
}

}  // namespace zrm
