#ifndef ZPE_TESTS_MONITOR_NOTIFY_SOCKET_H
#define ZPE_TESTS_MONITOR_NOTIFY_SOCKET_H

// The datagram socket that systemd gives a Type=notify service in NOTIFY_SOCKET, bound by
// a test under /run of its private root: each datagram is one message ("READY=1").

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace zpe::test {

class NotifySocket {
  public:
    explicit NotifySocket(std::string path = "/run/zpe-monitor-notify.sock")
        : _path(std::move(path)) {
        unlink(_path.c_str());
        _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", _path.c_str());
        if (_fd >= 0 && bind(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(_fd);
            _fd = -1;
        }
    }
    ~NotifySocket() {
        if (_fd >= 0) {
            close(_fd);
        }
        unlink(_path.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return _fd >= 0; }
    const std::string& path() const { return _path; }

    // The next message, waiting up to `seconds` for it; "(none)" when none came. The
    // service's state (STATUS=...), which comes whenever it changes, is kept aside for
    // statuses().
    std::string next(int seconds = 10) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{_fd, POLLIN, 0};
            char buf[256] = {};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return "(none)";
            }
            const ssize_t n = recv(_fd, buf, sizeof(buf) - 1, 0);
            const std::string message = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
            if (message.rfind("STATUS=", 0) != 0) {
                return message.empty() ? "(none)" : message;
            }
            _statuses.push_back(message);
        }
    }
    // The STATUS= messages that next() has passed over, in order.
    const std::vector<std::string>& statuses() const { return _statuses; }

    // Reads messages until `message` comes, for up to `seconds`; whether it came.
    bool waitFor(const std::string& message, int seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                end - std::chrono::steady_clock::now());
            if (next(static_cast<int>(left.count()) + 1) == message) {
                return true;
            }
        }
        return false;
    }

  private:
    std::string _path;
    int _fd = -1;
    mutable std::vector<std::string> _statuses;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_MONITOR_NOTIFY_SOCKET_H
