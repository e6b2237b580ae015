// The client of the local request channel: a Unix-domain stream socket to the service
// that the host names, one framed JSON request out and one framed JSON reply back
// (request_channel/channel.h). Every phase is bounded in time, so that a dead or silent
// service costs the caller a few seconds at most, never a hang.

#include <zantoplatform/transmitor.h>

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
        // MSG_DONTWAIT instead of a non-blocking descriptor: two fcntl calls fewer.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

// Reads one framed message into `ret_buffer` and gives its text in `ret_text`, a view into
// the buffer. The service answers at once with the whole frame, so the wait for it comes
// first and a single read usually takes the header and the text together.
bool receiveFrame(int fd, std::string& ret_buffer, std::string_view& ret_text,
                  Clock::time_point deadline) {
    constexpr size_t kFirstRead = 4096;
    ret_buffer.resize(kFirstRead);
    size_t got = 0;
    size_t frameSize = zpe::channel::kHeaderSize;
    bool lengthKnown = false;
    while (got < frameSize) {
        if (!waitReady(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t n = recv(fd, ret_buffer.data() + got, ret_buffer.size() - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;  // the service closed before the whole message came
        }
        got += static_cast<size_t>(n);
        if (!lengthKnown && got >= zpe::channel::kHeaderSize) {
            const uint32_t length = zpe::channel::decodeFrameLength(ret_buffer.data());
            if (length > zpe::channel::kMaxReplySize) {
                return false;
            }
            frameSize = zpe::channel::kHeaderSize + length;
            lengthKnown = true;
            if (ret_buffer.size() < frameSize) {
                ret_buffer.resize(frameSize);
            }
        }
    }
    ret_text = std::string_view(ret_buffer.data() + zpe::channel::kHeaderSize,
                                frameSize - zpe::channel::kHeaderSize);
    return true;
}

// The request as text. Callers send the same request over and over, so each thread keeps
// the last one it rendered and its text: comparing two small values costs far less than
// rendering one.
const std::string& renderRequest(const Json::Value& request) {
    static const Json::StreamWriterBuilder writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    thread_local Json::Value lastRequest;
    thread_local std::string lastText;
    if (lastText.empty() || !(request == lastRequest)) {
        lastText = Json::writeString(writer, request);
        lastRequest = request;
    }
    return lastText;
}

// Parses a reply into `ret_reply`. The service renders its reply once per sampling
// interval, so callers that ask often get the same text many times over: each thread keeps
// the last text it parsed, with its value, and copies the value when the text is the same
// byte for byte, which costs a fraction of parsing it. Any difference parses afresh, so the
// answer is always that of the text received.
bool parseReply(std::string_view text, Json::Value& ret_reply) {
    // Replies of a usual size only: a cache must not pin a large one for the thread's life.
    constexpr size_t kMaxCachedText = size_t{64} * 1024;
    thread_local std::string lastText;
    thread_local Json::Value lastReply;
    if (!lastText.empty() && text == lastText) {
        Json::Value copy(lastReply);
        ret_reply.swap(copy);
        return true;
    }
    Json::Value parsed;
    if (!zpe::channel::parseMessage(text, parsed)) {
        return false;
    }
    if (text.size() <= kMaxCachedText) {
        lastText.assign(text);
        lastReply = parsed;
    }
    ret_reply.swap(parsed);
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
    const std::string& text = renderRequest(request);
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
    std::string buffer;
    std::string_view text;
    if (!receiveFrame(fd.get(), buffer, text, deadline)) {
        return -1;
    }
    return parseReply(text, ret_reply) ? 0 : -1;
}
