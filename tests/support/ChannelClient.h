#ifndef ZPE_TESTS_CHANNEL_CLIENT_H
#define ZPE_TESTS_CHANNEL_CLIENT_H

// A client of the local request channel for tests of the service itself: raw bytes or
// framed texts out, framed replies back, each wait bounded so that a test never hangs.

#include <json/json.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include <zantoplatform/channel.h>

#include "support/UnixSocket.h"

namespace zpe::test {

// One connection to the service, with a receive time-out so that a test never hangs.
class ChannelClient {
  public:
    explicit ChannelClient(const std::string& path) : _fd(connectTo(path)) {
        _connected = _fd >= 0;
        const timeval timeout{5, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~ChannelClient() { close(_fd); }
    ChannelClient(const ChannelClient&) = delete;
    ChannelClient& operator=(const ChannelClient&) = delete;

    bool connected() const { return _connected; }

    bool sendRaw(const std::string& bytes) {
        return send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool sendText(const std::string& text) { return sendRaw(zpe::channel::encodeFrame(text)); }

    // The next reply, or null when none comes.
    Json::Value receive() {
        char header[4];
        if (!receiveExactly(header, sizeof(header))) {
            return Json::Value();
        }
        std::string text(zpe::channel::decodeFrameLength(header), '\0');
        if (!receiveExactly(text.data(), text.size())) {
            return Json::Value();
        }
        Json::Value reply;
        std::istringstream in(text);
        in >> reply;
        return reply;
    }

    Json::Value ask(const std::string& text) { return sendText(text) ? receive() : Json::Value(); }

    // True, without waiting, when the service has closed the connection.
    bool hungUp() {
        char c;
        return recv(_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    // True when the service closed the connection.
    bool closedByPeer() {
        char c;
        return recv(_fd, &c, 1, 0) == 0;
    }

  private:
    bool receiveExactly(char* buf, size_t size) {
        for (size_t got = 0; got < size;) {
            const ssize_t n = recv(_fd, buf + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int _fd = -1;
    bool _connected = false;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_CHANNEL_CLIENT_H
