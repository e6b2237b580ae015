#include "server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

#include <zantoplatform/channel.h>

#include "log.h"

namespace zpe::resource_monitor {

namespace {

namespace channel = zpe::channel;
using Clock = Server::Clock;
using zpe::UniqueFd;

// Replies queued for a client that does not read them: stop reading its requests first.
constexpr size_t kMaxQueuedOutput = size_t{4} * 1024 * 1024;
// What one connection may have read in one round of the loop, so that a client that
// streams requests cannot keep the others waiting.
constexpr size_t kReadChunk = size_t{16} * 1024;
// The request that every client of the channel sends, as its writer renders it: answered
// from the rendered reply without parsing.
constexpr std::string_view kCurrentRequest = R"({"request":"curr"})";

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

bool peerCredentials(int fd, ucred& ret_cred) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    ret_cred = cred;
    return true;
}

// The pid of the server that answers on the socket at `addr`: 0 when it answers but gives
// no pid, -1 when nobody answers.
pid_t listeningPid(const sockaddr_un& addr) {
    const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return -1;
    }
    ucred cred{};
    return peerCredentials(fd.get(), cred) ? cred.pid : 0;
}

// The pid that the holder of the instance lock wrote into it, or 0.
pid_t pidInLockFile(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    pid_t pid = 0;
    if (n > 0) {
        std::from_chars(text, text + n, pid);
    }
    return pid > 0 ? pid : 0;
}

std::string anotherInstance(const std::string& socketPath, pid_t pid) {
    std::string reason = "another instance";
    if (pid > 0) {
        reason += " (pid " + std::to_string(pid) + ")";
    }
    return reason + " is running on " + socketPath;
}

std::string withErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

Clock::duration untilOrZero(Clock::time_point deadline, Clock::time_point now) {
    return deadline > now ? deadline - now : Clock::duration::zero();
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

Server::Server(FigureSampler& sampler, std::string socketPath, int intervalMs, ClientLimits limits)
    : _sampler(sampler),
      _socketPath(std::move(socketPath)),
      _interval(intervalMs),
      _limits(limits) {}

Server::~Server() {
    _connections.clear();
    if (_listenFd.valid() && _ownsSocketPath) {
        _listenFd.reset();
        // Remove the socket only if it is still the one this instance made.
        struct stat st {};
        if (lstat(_socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == _socketInode) {
            unlink(_socketPath.c_str());
        }
    }
}

// The lock closes the race of two instances starting at once: whoever holds it owns the
// socket path, and a socket found there by the holder is stale unless it answers. The lock
// file may lie in a folder that others can write (a socket path under /tmp): it is never
// followed through a link, a FIFO there cannot block the open, and a file of another user
// is refused rather than locked, since its owner could hold the lock for ever.
bool Server::takeInstanceLock(std::string& ret_reason) {
    const std::string lockPath = _socketPath + ".lock";
    UniqueFd fd(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        ret_reason = withErrno("cannot open " + lockPath);
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ret_reason = lockPath + " is not a regular file of this user";
        return false;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ret_reason = anotherInstance(_socketPath, pidInLockFile(fd.get()));
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.get(), 0) != 0 ||
        pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        ret_reason = withErrno("cannot write " + lockPath);
        return false;
    }
    _lockFd = std::move(fd);
    return true;
}

bool Server::bindSocket(std::string& ret_reason) {
    sockaddr_un addr{};
    makeSockaddr(_socketPath, addr);
    struct stat st {};
    if (lstat(_socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ret_reason = _socketPath + " exists and is not a socket";
            return false;
        }
        if (const pid_t pid = listeningPid(addr); pid >= 0) {
            ret_reason = anotherInstance(_socketPath, pid);
            return false;
        }
        unlink(_socketPath.c_str());
    }

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        ret_reason = withErrno("cannot make a socket");
        return false;
    }
    // Any local user may ask for the figures (clients check that the answer comes from
    // root or from themselves). The socket is made with mode 0666 at once, by the umask,
    // rather than changed by name afterwards.
    const mode_t savedUmask = umask(0111);
    const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    umask(savedUmask);
    if (bound != 0) {
        ret_reason = withErrno("cannot bind " + _socketPath);
        return false;
    }
    if (lstat(_socketPath.c_str(), &st) != 0 || listen(fd.get(), 128) != 0) {
        ret_reason = withErrno("cannot listen on " + _socketPath);
        unlink(_socketPath.c_str());
        return false;
    }
    _socketInode = st.st_ino;
    _ownsSocketPath = true;
    _listenFd = std::move(fd);
    return true;
}

bool Server::open(std::string& ret_reason) {
    sockaddr_un addr{};
    if (!makeSockaddr(_socketPath, addr)) {
        ret_reason = "socket path too long or empty: " + _socketPath;
        return false;
    }
    const size_t slash = _socketPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = _socketPath.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            ret_reason = withErrno("cannot create " + dir);
            return false;
        }
    }
    if (!takeInstanceLock(ret_reason) || !bindSocket(ret_reason)) {
        return false;
    }
    renderCurrentReply();
    return true;
}

bool Server::adopt(int fd, std::string& ret_reason) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ret_reason = withErrno("cannot use the socket handed over");
        return false;
    }
    _listenFd.reset(fd);
    _ownsSocketPath = false;
    sockaddr_un addr{};
    socklen_t length = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        length > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] != '\0') {
        _socketPath.assign(addr.sun_path, strnlen(addr.sun_path, sizeof(addr.sun_path)));
    }
    renderCurrentReply();
    return true;
}

void Server::setHeartbeat(std::chrono::microseconds period, std::function<void()> beat) {
    _heartbeatPeriod = period;
    _beat = std::move(beat);
}

void Server::renderCurrentReply() {
    _currentReply = frameOf(replyTo(kCurrentRequest, _sampler));
}

bool Server::run(int signalFd) {
    const Clock::time_point start = Clock::now();
    _nextSample = start + _interval;
    _nextBeat = start;
    for (;;) {
        collectPollSet(signalFd);
        if (!waitForEvents()) {
            return false;
        }
        if (_pollFds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                return true;
            }
        }
        runDueTimers();
        serveReadyConnections();
        closeExpiredConnections();
        if (_pollFds[1].revents & POLLIN) {
            acceptClients();
        }
    }
}

void Server::collectPollSet(int signalFd) {
    _pollFds.clear();
    _polled.clear();
    _pollFds.push_back(pollfd{signalFd, POLLIN, 0});
    _pollFds.push_back(pollfd{_listenFd.get(), POLLIN, 0});
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        short events = 0;
        if (!it->closeWhenSent && it->out.size() < kMaxQueuedOutput) {
            events |= POLLIN;
        }
        if (!it->out.empty()) {
            events |= POLLOUT;
        }
        _pollFds.push_back(pollfd{it->fd.get(), events, 0});
        _polled.push_back(it);
    }
}

Clock::time_point Server::nextDeadline() const {
    Clock::time_point deadline = _nextSample;
    if (_beat) {
        deadline = std::min(deadline, _nextBeat);
    }
    for (const Connection& c : _connections) {
        deadline = std::min(deadline, c.lastActivity + _limits.idleTimeout);
        if (!c.in.empty()) {
            deadline = std::min(deadline, c.requestStarted + _limits.requestTimeout);
        }
    }
    return deadline;
}

// Waits until a descriptor is ready or the next timer or connection deadline comes. False
// when the loop cannot go on.
bool Server::waitForEvents() {
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(untilOrZero(nextDeadline(), Clock::now()));
    const int n = poll(_pollFds.data(), _pollFds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) {
        logLine(LOG_ERR, "poll failed: %s", std::strerror(errno));
        return false;
    }
    if (n < 0) {
        for (pollfd& p : _pollFds) {
            p.revents = 0;
        }
    }
    return true;
}

void Server::runDueTimers() {
    const Clock::time_point now = Clock::now();
    if (now >= _nextSample) {
        if (!_sampler.sample()) {
            logLine(LOG_ERR, "cannot sample /proc/stat or /proc/diskstats");
        }
        renderCurrentReply();
        _nextSample += _interval;
        if (_nextSample <= now) {
            _nextSample = now + _interval;
        }
    }
    if (_beat && now >= _nextBeat) {
        _beat();
        _nextBeat = now + _heartbeatPeriod;
    }
}

void Server::serveReadyConnections() {
    for (size_t i = 0; i < _polled.size(); ++i) {
        if (!serve(*_polled[i], _pollFds[i + 2].revents)) {
            _connections.erase(_polled[i]);
        }
    }
}

// A request that has not arrived whole in its time is dropped with its connection: the
// client is too slow to be told, and a byte now and then must not keep its slot.
void Server::closeExpiredConnections() {
    const Clock::time_point now = Clock::now();
    _connections.remove_if([&](const Connection& c) {
        return now - c.lastActivity >= _limits.idleTimeout ||
               (!c.in.empty() && now - c.requestStarted >= _limits.requestTimeout);
    });
}

// Closes a connection to make room for a newcomer of `uid`: the one idle longest of that
// user when it already holds its share, otherwise, when every slot is taken, the one idle
// longest of all.
void Server::makeRoomFor(uid_t uid) {
    const size_t ofUid =
        static_cast<size_t>(std::count_if(_connections.begin(), _connections.end(),
                                          [uid](const Connection& c) { return c.uid == uid; }));
    const bool userFull = ofUid >= _limits.maxConnectionsPerUid;
    if (!userFull && _connections.size() < _limits.maxConnections) {
        return;
    }
    auto victim = _connections.end();
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        if (userFull && it->uid != uid) {
            continue;
        }
        if (victim == _connections.end() || it->lastActivity < victim->lastActivity) {
            victim = it;
        }
    }
    if (victim != _connections.end()) {
        _connections.erase(victim);
    }
}

void Server::acceptClients() {
    // Bounded, so that a crowd that keeps connecting still leaves the loop time to serve.
    for (size_t accepted = 0; accepted < _limits.maxConnections; ++accepted) {
        UniqueFd fd(accept4(_listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            return;  // EAGAIN: no more waiting; anything else: try again at the next poll
        }
        ucred cred{};
        if (!peerCredentials(fd.get(), cred)) {
            continue;
        }
        makeRoomFor(cred.uid);
        const Clock::time_point now = Clock::now();
        _connections.push_back(Connection{std::move(fd), cred.uid, {}, {}, now, now, false});
        // A client usually sends its request right after connecting: answer it now, before
        // a later newcomer of the same user could take its slot.
        if (!serve(_connections.back(), POLLIN)) {
            _connections.pop_back();
        }
    }
}

bool Server::serve(Connection& c, short revents) {
    bool keep = true;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        keep = readFrom(c);
    }
    if (keep && !c.out.empty()) {
        keep = writeTo(c);
    } else if (keep && c.closeWhenSent) {
        keep = false;
    }
    return keep;
}

void Server::handleInput(Connection& c) {
    size_t consumed = 0;
    while (!c.closeWhenSent && c.in.size() - consumed >= channel::kHeaderSize) {
        const uint32_t length = channel::decodeFrameLength(c.in.data() + consumed);
        if (length > channel::kMaxRequestSize) {
            // The stream cannot be resynchronised after a bogus length: answer and hang up.
            c.out += frameOf(failure("request too large"));
            c.in.clear();
            c.closeWhenSent = true;
            return;
        }
        if (c.in.size() - consumed < channel::kHeaderSize + length) {
            break;
        }
        const std::string_view text(c.in.data() + consumed + channel::kHeaderSize, length);
        if (text == kCurrentRequest) {
            c.out += _currentReply;
        } else {
            c.out += frameOf(replyTo(text, _sampler));
        }
        consumed += channel::kHeaderSize + length;
    }
    if (consumed > 0) {
        c.in.erase(0, consumed);
        // What is left is the start of the next request, which arrived just now.
        c.requestStarted = Clock::now();
    }
}

bool Server::readFrom(Connection& c) {
    char buf[kReadChunk];
    ssize_t n;
    do {
        n = recv(c.fd.get(), buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        const Clock::time_point now = Clock::now();
        if (c.in.empty()) {
            c.requestStarted = now;
        }
        c.in.append(buf, static_cast<size_t>(n));
        c.lastActivity = now;
        handleInput(c);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
    }
    // End of the client's stream (or an error): send what is owed, then close.
    c.closeWhenSent = true;
    return !c.out.empty() && n == 0;
}

bool Server::writeTo(Connection& c) {
    while (!c.out.empty()) {
        const ssize_t n = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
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

}  // namespace zpe::resource_monitor
