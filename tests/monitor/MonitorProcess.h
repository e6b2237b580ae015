#ifndef ZPE_TESTS_TOOLS_CLI_MONITOR_PROCESS_H
#define ZPE_TESTS_TOOLS_CLI_MONITOR_PROCESS_H

// `zantoperfevent monitor --listen 127.0.0.1:0 ...` as a child process: started, asked for
// the address that its listener bound, and stopped with SIGTERM by its pid. A small
// HTTP/1.0 client for its listener, on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "support/Spawn.h"

namespace zpe::test {

class MonitorProcess {
  public:
    // Starts the monitor with `args` after "monitor" and waits up to 10 s for the line
    // that names its listener's address.
    explicit MonitorProcess(const std::vector<std::string>& args) {
        int errPipe[2];
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            return;
        }
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::vector<std::string> argv = {ZPE_CLI_PATH, "monitor"};
        argv.insert(argv.end(), args.begin(), args.end());
        _pid = spawnProgram(argv, {{devNull, STDOUT_FILENO}, {errPipe[1], STDERR_FILENO}});
        close(devNull);
        close(errPipe[1]);
        _err = errPipe[0];
        const std::string marker = "serving http://127.0.0.1:";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (_pid > 0 && std::chrono::steady_clock::now() < end) {
            const size_t at = _stderr.find(marker);
            if (at != std::string::npos &&
                _stderr.find('/', at + marker.size()) != std::string::npos) {
                _port = std::stoi(_stderr.substr(at + marker.size()));
                break;
            }
            if (!readSome(100)) {
                break;
            }
        }
    }
    ~MonitorProcess() {
        stop();
        if (_err >= 0) {
            close(_err);
        }
    }
    MonitorProcess(const MonitorProcess&) = delete;
    MonitorProcess& operator=(const MonitorProcess&) = delete;

    int port() const { return _port; }
    pid_t pid() const { return _pid; }
    bool running() const { return _pid > 0 && kill(_pid, 0) == 0 && !exited(); }
    // Whatever the monitor wrote on standard error so far.
    const std::string& errors() {
        while (readSome(0)) {
        }
        return _stderr;
    }

    // SIGTERM, then the exit status as waitpid gives it; -1 when it was not running. A
    // monitor that has not ended `seconds` later is killed, and the status says so.
    int stop(int seconds = 60) {
        if (_pid <= 0) {
            return -1;
        }
        kill(_pid, SIGTERM);
        int status = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                break;
            }
            usleep(20 * 1000);
        }
        _pid = -1;
        return status;
    }

  private:
    bool exited() const {
        int status;
        return waitpid(_pid, &status, WNOHANG | WNOWAIT) == _pid;
    }
    bool readSome(int timeoutMs) {
        pollfd fd{_err, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) {
            return timeoutMs > 0;  // nothing yet: keep waiting, unless only draining
        }
        char buf[4096];
        const ssize_t n = read(_err, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        _stderr.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t _pid = -1;
    int _err = -1;
    int _port = -1;
    std::string _stderr;
};

// A server that a test starts (Prometheus, node_exporter, Chromium), with its output in a
// log file, stopped with SIGTERM and waited for by its pid when it goes out of scope.
class ServerProcess {
  public:
    ServerProcess(std::vector<std::string> argvText, const std::string& logPath) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<ChildFd> fds;
        if (log >= 0) {
            fds = {{log, STDOUT_FILENO}, {log, STDERR_FILENO}};
        }
        _pid = spawnProgram(argvText, fds);
        if (log >= 0) {
            close(log);
        }
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return _pid; }
    void stop() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

  private:
    pid_t _pid = -1;
};

// A TCP port on loopback that nothing listens on right now.
inline int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// Percent-encodes a query argument.
inline std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

struct HttpReply {
    int status = -1;  // -1 when no reply came
    std::string headers;
    std::string body;
};

// A connected TCP socket to 127.0.0.1:port, or -1; from the loopback address `from`
// ("127.0.0.5") when given, as a client of another address would be.
inline int connectLoopback(int port, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as it is and reads the reply to its end (the server closes every
// connection after its answer), waiting at most `seconds` for each piece.
inline HttpReply httpExchange(int port, const std::string& request, long seconds = 5) {
    HttpReply reply;
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return reply;
    }
    timeval timeout{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t split = text.find("\r\n\r\n");
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 && text.compare(0, 9, "HTTP/1.0 ") != 0) {
        return reply;
    }
    reply.status = std::stoi(text.substr(9, 3));
    reply.headers = text.substr(0, split);
    reply.body = split == std::string::npos ? "" : text.substr(split + 4);
    return reply;
}

inline HttpReply httpGet(int port, const std::string& path) {
    return httpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_TOOLS_CLI_MONITOR_PROCESS_H
