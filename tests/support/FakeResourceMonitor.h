#ifndef ZPE_TESTS_FAKE_RESOURCE_MONITOR_H
#define ZPE_TESTS_FAKE_RESOURCE_MONITOR_H

// A fake resource-monitoring service for tests of the request channel's users: it listens
// on the service's socket (in the private root, so the fixed path is free), takes one
// framed request per connection, records it and answers with exactly the bytes it was
// given, or says nothing at all. The framing is written out here on purpose, apart from
// the client's, so that a framing fault of the client shows.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zpe::test {

inline constexpr const char* kResourceMonitorSocket = "/run/zanto/resource_monitor.sock";

// The 4-byte big-endian length and the text: one message on the channel.
inline std::string framed(const std::string& text) {
    const uint32_t length = htonl(static_cast<uint32_t>(text.size()));
    std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
    return frame + text;
}

class FakeResourceMonitor {
  public:
    // Answers each request with the message `replyText`.
    static std::unique_ptr<FakeResourceMonitor> replying(const std::string& replyText) {
        return std::unique_ptr<FakeResourceMonitor>(
            new FakeResourceMonitor(framed(replyText), false));
    }
    // Answers each request with `bytes` as they are (a bad header, a cut message).
    static std::unique_ptr<FakeResourceMonitor> sendingRaw(const std::string& bytes) {
        return std::unique_ptr<FakeResourceMonitor>(new FakeResourceMonitor(bytes, false));
    }
    // Reads each request and never answers.
    static std::unique_ptr<FakeResourceMonitor> silent() {
        return std::unique_ptr<FakeResourceMonitor>(new FakeResourceMonitor(std::string(), true));
    }

    ~FakeResourceMonitor() {
        _stop = true;
        _thread.join();
        close(_listenFd);
        unlink(kResourceMonitorSocket);
    }
    FakeResourceMonitor(const FakeResourceMonitor&) = delete;
    FakeResourceMonitor& operator=(const FakeResourceMonitor&) = delete;

    // The texts of the requests received so far.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _requests;
    }

  private:
    FakeResourceMonitor(std::string reply, bool silent)
        : _reply(std::move(reply)), _silent(silent) {
        mkdir("/run/zanto", 0755);
        unlink(kResourceMonitorSocket);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, kResourceMonitorSocket);
        _listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_listenFd < 0 ||
            bind(_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(_listenFd, 16) != 0) {
            throw std::runtime_error("fake resource monitor: cannot listen");
        }
        _thread = std::thread([this] { serve(); });
    }

    bool waitReadable(int fd) {
        while (!_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    bool readExactly(int fd, char* buf, size_t size) {
        size_t got = 0;
        while (got < size) {
            if (!waitReadable(fd)) {
                return false;
            }
            const ssize_t n = recv(fd, buf + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    void serveOne(int fd) {
        char header[4];
        if (!readExactly(fd, header, sizeof(header))) {
            return;
        }
        uint32_t length;
        std::memcpy(&length, header, sizeof(length));
        std::string text(ntohl(length), '\0');
        if (!readExactly(fd, text.data(), text.size())) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _requests.push_back(text);
        }
        if (_silent) {
            while (!_stop) {
                usleep(20 * 1000);
            }
            return;
        }
        (void)send(fd, _reply.data(), _reply.size(), MSG_NOSIGNAL);
    }

    void serve() {
        while (waitReadable(_listenFd)) {
            const int fd = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serveOne(fd);
                close(fd);
            }
        }
    }

    std::string _reply;
    bool _silent;
    int _listenFd = -1;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::thread _thread;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_FAKE_RESOURCE_MONITOR_H
