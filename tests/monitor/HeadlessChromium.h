#ifndef ZPE_TESTS_TOOLS_CLI_HEADLESS_CHROMIUM_H
#define ZPE_TESTS_TOOLS_CLI_HEADLESS_CHROMIUM_H

// Debian's chromium, headless, driven over the DevTools protocol through a pipe
// (--remote-debugging-pipe: commands on its descriptor 3, replies and events on 4, each
// message a JSON text ended by a NUL byte). Started with a new, empty profile and the
// flags that keep it from calling anywhere; stopped by its pid.

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/Spawn.h"

namespace zpe::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class HeadlessChromium {
  public:
    HeadlessChromium(const std::string& profileDir, const std::string& logPath) {
        int toBrowser[2];
        int fromBrowser[2];
        if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
            return;
        }
        // Out of the way of 3 and 4, which the browser must get.
        const int commandEnd = fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        const int replyEnd = fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::string> args = {kChromium,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profileDir,
                                         "--remote-debugging-pipe",
                                         "--window-size=1200,1100"};
        if (geteuid() == 0) {
            args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        }
        args.push_back("about:blank");
        _pid = spawnProgram(
            args, {{commandEnd, 3}, {replyEnd, 4}, {log, STDOUT_FILENO}, {log, STDERR_FILENO}});
        for (const int fd : {toBrowser[0], fromBrowser[1], commandEnd, replyEnd, log}) {
            close(fd);
        }
        _commands = toBrowser[1];
        _replies = fromBrowser[0];
    }
    ~HeadlessChromium() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
        close(_commands);
        close(_replies);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // Sends a command and waits up to `seconds` for its reply; the reply's "result", or a
    // null value with `ret_error` set.
    Json::Value call(const std::string& method, const Json::Value& params,
                     const std::string& session, std::string& ret_error, double seconds = 10) {
        Json::Value message(Json::objectValue);
        message["id"] = ++_lastId;
        message["method"] = method;
        message["params"] = params;
        if (!session.empty()) {
            message["sessionId"] = session;
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const std::string text = Json::writeString(writer, message) + std::string(1, '\0');
        if (write(_commands, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ret_error = "cannot write to the browser";
            return Json::Value();
        }
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        for (;;) {
            Json::Value reply;
            if (nextMessage(reply, end)) {
                if (reply.isMember("method")) {
                    recordEvent(reply);
                    continue;
                }
                if (reply["id"].asInt() != _lastId) {
                    continue;  // a late reply
                }
                if (reply.isMember("error")) {
                    ret_error = reply["error"].toStyledString();
                    return Json::Value();
                }
                return reply["result"];
            }
            ret_error = "no reply to " + method;
            return Json::Value();
        }
    }

    // The URLs that the tabs asked for since they enabled the Network domain, as the
    // browser's events told them while a command was waiting for its reply.
    const std::vector<std::string>& requestedUrls() const { return _requested; }

  private:
    void recordEvent(const Json::Value& event) {
        if (event["method"].asString() == "Network.requestWillBeSent") {
            _requested.push_back(event["params"]["request"]["url"].asString());
        }
    }

    // Takes the next message from the buffer, reading more until a NUL is there. One that is
    // already buffered is returned even after `end`.
    bool nextMessage(Json::Value& ret_message, std::chrono::steady_clock::time_point end) {
        for (;;) {
            const size_t nul = _buffer.find('\0');
            if (nul != std::string::npos) {
                // With {"id":1}, a NUL and {"me in the buffer, the first 8 characters are parsed,
                // 9 are erased, and {"me waits for its rest.
                const std::string text = _buffer.substr(0, nul);
                _buffer.erase(0, nul + 1);
                Json::CharReaderBuilder builder;
                std::string errors;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                return reader->parse(text.data(), text.data() + text.size(), &ret_message, &errors);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd fd{_replies, POLLIN, 0};
            // Checked before poll, because a negative timeout would make it wait without limit.
            // Less than a millisecond left rounds down to 0 and counts as expired.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[65536];
            const ssize_t n = read(_replies, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            _buffer.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t _pid = -1;
    int _commands = -1;
    int _replies = -1;
    int _lastId = 0;
    std::string _buffer;
    std::vector<std::string> _requested;
};

// Decodes standard base64 (the screenshot's PNG).
inline std::string decodeBase64(const std::string& text) {
    std::string out;
    // Each character shifts in 6 bits, and `bits` counts those not yet written out. Older bits run
    // off the top of the unsigned value harmlessly, as at most 12 are pending.
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            digit = c - '0' + 52;
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else {
            // Skips padding and line breaks, and any other character outside the alphabet.
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        // For "TW", 19 and 22 give 19 * 64 + 22 = 1238 with 12 bits pending; shifted right by the
        // 4 that remain, that is 77, an "M". Bits left over at the end are padding and are
        // dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_TOOLS_CLI_HEADLESS_CHROMIUM_H
