#include "http_client.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace zpe::monitor {

namespace {

// "https://host:9093/alerts/api?x=1" -> base "https://host:9093", target "/alerts/api?x=1".
bool splitUrl(const std::string& url, std::string& ret_base, std::string& ret_target) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const std::string name = url.substr(0, scheme);
    if (name != "http" && name != "https") {
        return false;
    }
    const size_t path = url.find_first_of("/?", scheme + 3);
    if (path == scheme + 3) {
        return false;  // no host
    }
    ret_base = url.substr(0, path);
    ret_target = path == std::string::npos ? "/" : url.substr(path);
    if (ret_target[0] == '?') {
        ret_target.insert(0, "/");
    }
    return true;
}

// Stops a client's exchange at its deadline from a thread of its own: the client's timeouts
// hold for each read and write, so a peer that trickles its answer's head or body a byte
// at a time would otherwise hold the exchange for as long as it likes.
class Deadline {
  public:
    Deadline(httplib::Client& client, std::chrono::milliseconds timeout)
        : _thread([this, &client, timeout] {
              std::unique_lock<std::mutex> lock(_mutex);
              if (!_done.wait_for(lock, timeout, [this] { return _finished; })) {
                  _passed = true;
                  client.stop();
              }
          }) {}
    ~Deadline() {
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _finished = true;
        }
        _done.notify_one();
        _thread.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool passed() {
        const std::lock_guard<std::mutex> lock(_mutex);
        return _passed;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    bool _passed = false;
    std::thread _thread;
};

}  // namespace

HttpAnswer httpExchange(const HttpRequest& request) {
    HttpAnswer answer;
    std::string base;
    std::string target;
    if (!splitUrl(request.url, base, target)) {
        answer.error = "not an http or https URL";
        return answer;
    }
    try {
        httplib::Client client(base);
        if (!client.is_valid()) {
            answer.error = "cannot make a client for " + base;
            return answer;
        }
        const auto timeout = std::chrono::milliseconds(request.timeoutMs);
        client.set_connection_timeout(timeout);
        client.set_read_timeout(timeout);
        client.set_write_timeout(timeout);
        client.set_follow_location(false);
        client.set_keep_alive(false);

        bool tooLong = false;
        httplib::Request req;
        req.method = request.method;
        req.path = target;
        if (!request.body.empty()) {
            req.body = request.body;
            req.set_header("Content-Type", request.contentType);
        }
        req.content_receiver = [&](const char* data, size_t length, uint64_t /*offset*/,
                                   uint64_t /*total*/) {
            const size_t room = request.keptBytes - answer.body.size();
            answer.body.append(data, std::min(length, room));
            if (length > room) {
                answer.bodyCut = true;
                if (request.refuseLonger) {
                    tooLong = true;
                    return false;
                }
            }
            return true;
        };
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        bool overDeadline = false;
        bool sent = false;
        {
            Deadline deadline(client, timeout);
            sent = client.send(req, res, error);
            overDeadline = deadline.passed();
        }
        if (!sent || overDeadline) {
            answer.body.clear();
            answer.error =
                overDeadline ? "no whole answer within " + std::to_string(request.timeoutMs) + " ms"
                : tooLong
                    ? "the answer is larger than " + std::to_string(request.keptBytes) + " bytes"
                    : httplib::to_string(error);
            return answer;
        }
        answer.status = res.status;
    } catch (const std::exception& e) {
        answer = HttpAnswer{};
        answer.error = e.what();
    }
    return answer;
}

}  // namespace zpe::monitor
