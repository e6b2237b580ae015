#ifndef ZPE_TESTS_MONITOR_ALERT_SERVERS_H
#define ZPE_TESTS_MONITOR_ALERT_SERVERS_H

// The servers that alerting tests run, on loopback and free ports, stopped by pid: Debian's
// Prometheus and Alertmanager, and a small HTTP receiver written for the tests that records
// every request it is sent (an Alertmanager's webhook, or the monitor's posts to an
// Alertmanager's API).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/MonitorProcess.h"
#include "support/RunTool.h"

namespace zpe::test {

// Polls `done` every 50 ms for up to `seconds`; whether it came true.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look, for what came true during the final sleep; it also means that `done` is
    // called at least once, even with `seconds` at 0.
    return done();
}

// The system clock, not the steady one, so that the value can be compared with timestamps from
// other processes.
inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Records the JSON body of every POST, with the time it came, and answers 200, or the
// answers queued with answerNext first. Listens on a port of its own, or on a given one
// (to come back where it was).
class Recorder {
  public:
    struct Request {
        std::string path;
        Json::Value body;
        double time = 0;  // seconds since the epoch
    };

    // With port 0 the kernel picks a free port, which getsockname then reads back. If the socket
    // cannot be bound, port() stays -1 and no thread runs.
    explicit Recorder(int port = 0) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (bind(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(_fd, 64) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return;
        }
        _port = ntohs(addr.sin_port);
        // Started last, once the socket listens and the port is known: the thread uses the members
        // at once.
        _thread = std::thread([this] { serve(); });
    }
    ~Recorder() {
        // The thread sees the flag after its current poll, 50 ms at most, or after the client it
        // is serving. It must be joined before the descriptor that it polls is closed.
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
        close(_fd);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    struct Answer {
        int status;
        std::string body;
    };
    // The answers to the next requests, in their order; 200 after them.
    void answerNext(std::vector<Answer> answers) {
        const std::lock_guard<std::mutex> lock(_mutex);
        _answers.insert(_answers.end(), answers.begin(), answers.end());
    }

    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }
    // Returns a copy, so that the caller can walk it while the thread goes on appending.
    std::vector<Request> requests() const {
        const std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

  private:
    // Serves one client at a time; others wait in the listen backlog. The short poll is what lets
    // the loop notice _stop when nobody connects.
    void serve() {
        while (!_stop) {
            pollfd ready{_fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int client = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // A client that goes silent holds the only thread for 5 s at most per read; recv then
            // fails and handle() gives up on it.
            timeval timeout{5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            handle(client);
            close(client);
        }
    }

    void handle(int client) {
        std::string text;
        char buf[16384];
        size_t headerEnd = std::string::npos;
        size_t length = 0;
        for (;;) {
            const ssize_t n = recv(client, buf, sizeof(buf), 0);
            if (n <= 0) {
                return;
            }
            text.append(buf, static_cast<size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = text.find("\r\n\r\n")) != std::string::npos) {
                std::string headers = text.substr(0, headerEnd);
                for (char& c : headers) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                const size_t at = headers.find("content-length:");
                length = at == std::string::npos ? 0 : std::stoul(headers.substr(at + 15));
            }
            if (headerEnd != std::string::npos && text.size() >= headerEnd + 4 + length) {
                break;
            }
        }
        Request request;
        request.time = wallSeconds();
        const size_t space = text.find(' ');
        request.path = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
        parseJson(text.substr(headerEnd + 4, length), request.body);
        Answer answer{200, ""};
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _requests.push_back(std::move(request));
            if (!_answers.empty()) {
                answer = _answers.front();
                _answers.erase(_answers.begin());
            }
        }
        const std::string reply =
            "HTTP/1.1 " + std::to_string(answer.status) +
            " Answer\r\nContent-Length: " + std::to_string(answer.body.size()) +
            "\r\nConnection: close\r\n\r\n" + answer.body;
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int _fd = -1;
    int _port = -1;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::vector<Request> _requests;
    std::vector<Answer> _answers;
    std::thread _thread;
};

// The result of a GET as JSON; null when it failed.
inline Json::Value getJson(int port, const std::string& path) {
    Json::Value value;
    const HttpReply reply = httpGet(port, path);
    // Returns a fresh null rather than `value`, so that nothing of a failed parse reaches the
    // caller.
    if (reply.status != 200 || !parseJson(reply.body, value)) {
        return Json::Value();
    }
    return value;
}

// Debian's Alertmanager, alone or in a cluster with `peers`, notifying `webhook` of every
// group 1 s after its first alert and of each change every `groupInterval`.
class Alertmanager {
  public:
    static constexpr const char* kBinary = "/usr/bin/prometheus-alertmanager";

    Alertmanager(const std::string& dir, const std::string& webhook, int port, int clusterPort = 0,
                 const std::vector<int>& peers = {}, const std::string& groupInterval = "1s")
        : _port(port) {
        runProgram("/bin/mkdir", {"-p", dir});
        // Grouping by rule and appliance gives each pair its own notifications. The long repeat
        // interval keeps a standing alert from being notified again during a test, and
        // send_resolved makes a clearing visible to the webhook.
        writeFile(dir + "/alertmanager.yml",
                  "route:\n  receiver: hook\n  group_by: ['alertname', 'rule', 'appliance']\n"
                  "  group_wait: 1s\n  group_interval: " +
                      groupInterval +
                      "\n  repeat_interval: 1h\n"
                      "receivers:\n  - name: hook\n    webhook_configs:\n      - url: '" +
                      webhook + "'\n        send_resolved: true\n");
        // The data directory is not emptied, so a second instance given the same `dir` starts from
        // what the first one stored.
        std::vector<std::string> args = {kBinary, "--config.file=" + dir + "/alertmanager.yml",
                                         "--storage.path=" + dir + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port)};
        // Without a cluster port, `peers` is ignored.
        if (clusterPort == 0) {
            args.push_back("--cluster.listen-address=");
        } else {
            const std::string self = "127.0.0.1:" + std::to_string(clusterPort);
            args.insert(args.end(),
                        {"--cluster.listen-address=" + self, "--cluster.advertise-address=" + self,
                         "--cluster.peer-timeout=2s", "--cluster.settle-timeout=2s",
                         "--cluster.gossip-interval=100ms", "--cluster.pushpull-interval=1s"});
            for (const int peer : peers) {
                args.push_back("--cluster.peer=127.0.0.1:" + std::to_string(peer));
            }
        }
        _server = std::make_unique<ServerProcess>(args, dir + "/alertmanager.log");
    }

    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    bool ready() const { return httpGet(_port, "/-/ready").status == 200; }
    // The alerts that it holds, resolved ones excepted.
    Json::Value alerts() const { return getJson(_port, "/api/v2/alerts"); }
    // Ends the process and waits for it, but port() and url() stay valid, so a successor can be
    // started at the same address.
    void stop() { _server.reset(); }

  private:
    int _port;
    std::unique_ptr<ServerProcess> _server;
};

// Only asks a server that the test has started on `port`; it owns no process.
class Prometheus {
  public:
    explicit Prometheus(int port) : _port(port) {}

    // The result vector of an instant query; empty when the query failed.
    Json::Value query(const std::string& promql) const {
        // The expression must be encoded to fit in a URL: "up == 1" becomes "up%20%3D%3D%201".
        return data("/api/v1/query?query=" + urlEncode(promql))["result"];
    }
    Json::Value alerts() const { return data("/api/v1/alerts")["alerts"]; }
    bool ready() const { return httpGet(_port, "/-/ready").status == 200; }
    // The comparison in PromQL drops targets that are down, so the size counts those that are up.
    // It must equal `count` exactly; more is false too.
    bool targetsUp(size_t count) const { return query("up == 1").size() == count; }

  private:
    Json::Value data(const std::string& path) const { return getJson(_port, path)["data"]; }
    int _port;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_MONITOR_ALERT_SERVERS_H
