// The client of the local request channel: a Unix-domain stream socket to the service
// that the host names, one framed JSON request out and one framed JSON reply back
// (request_channel/channel.h). Every phase is bounded in time, so that a dead or silent
// service costs the caller a few seconds at most, never a hang.

#include <zantoplatform/transmitor.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include <zantoplatform/channel.h>
#include <zantoutil/unique_fd.h>
#include "fault/fault.h"

namespace {

using Clock = std::chrono::steady_clock;

using zpe::UniqueFd;

// Waits until `fd` is ready for `events` or `deadline` passes. An error or hang-up on
// the socket counts as ready: the read or write that follows reports it.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL: a service that went away must not raise SIGPIPE in the caller.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

bool receiveExactly(int fd, char* buf, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = recv(fd, buf + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLIN, deadline)) {
                return false;
            }
        } else {
            return false;  // the service closed before the whole message came
        }
    }
    return true;
}

// Only root or this process's own user may answer: anyone else could have bound the
// path first (a removed folder, a test machine) and would then feed us figures.
bool peerIsTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    return cred.uid == 0 || cred.uid == geteuid();
}

UniqueFd connectToService(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        return UniqueFd();
    }
    std::strcpy(addr.sun_path, path);

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return UniqueFd();
    }
    // A Unix-domain connect waits while the service's backlog is full; the send
    // time-out bounds that wait.
    const timeval timeout{zpe::channel::kTimeoutMs / 1000,
                          (zpe::channel::kTimeoutMs % 1000) * 1000L};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        !peerIsTrusted(fd.get())) {
        return UniqueFd();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return UniqueFd();
    }
    return fd;
}

const char* socketPathOfHost(const std::string& host) {
    return host == "localhost" ? zpe::channel::kResourceMonitorSocket : nullptr;
}

}  // namespace

Transmitor::Transmitor(const std::string& host) : _host(host), _fd(-1) {}

Transmitor::~Transmitor() {
    if (_fd >= 0) {
        close(_fd);
    }
}

int Transmitor::Transmit(const Json::Value& request) {
    if (ZPLAT_FAULT_HIT("Transmit")) {
        return -1;
    }
    // A new request starts a new exchange: an unread reply is dropped with its connection.
    UniqueFd previous(std::exchange(_fd, -1));

    const char* path = socketPathOfHost(_host);
    if (path == nullptr) {
        return -1;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, request);
    if (text.size() > zpe::channel::kMaxRequestSize) {
        return -1;
    }
    UniqueFd fd = connectToService(path);
    if (fd.get() < 0) {
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(zpe::channel::kTimeoutMs);
    if (!sendAll(fd.get(), zpe::channel::encodeFrame(text), deadline)) {
        return -1;
    }
    _fd = fd.release();
    return 0;
}

int Transmitor::GetDataJson(Json::Value& ret_reply) {
    if (ZPLAT_FAULT_HIT("GetDataJson")) {
        return -1;
    }
    // One reply per request: the connection ends here whatever happens.
    UniqueFd fd(std::exchange(_fd, -1));
    if (fd.get() < 0) {
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(zpe::channel::kTimeoutMs);
    char header[zpe::channel::kHeaderSize];
    if (!receiveExactly(fd.get(), header, sizeof(header), deadline)) {
        return -1;
    }
    const uint32_t length = zpe::channel::decodeFrameLength(header);
    if (length > zpe::channel::kMaxReplySize) {
        return -1;
    }
    std::string text(length, '\0');
    if (!receiveExactly(fd.get(), text.data(), text.size(), deadline)) {
        return -1;
    }

    return zpe::channel::parseMessage(text, ret_reply) ? 0 : -1;
}
