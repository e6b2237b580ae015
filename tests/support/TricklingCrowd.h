#ifndef ZPE_TESTS_TRICKLING_CROWD_H
#define ZPE_TESTS_TRICKLING_CROWD_H

// A crowd of hostile clients for the tests of a server's limits: each sends its request
// one byte at a time, a byte every `period`, and connects again at once whenever the
// server drops it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace zpe::test {

// Runs a crowd of `size` clients, client i connecting with `connect(i)` (a connected
// socket, or -1 to try again later), in a child process until it is killed; says ready once
// every client has connected and sent its first byte.
[[noreturn]] inline void runTricklingCrowd(size_t size, const std::string& request,
                                           std::chrono::milliseconds period,
                                           const std::function<int(size_t)>& connect,
                                           const ChildProcess::Channel& channel) {
    struct Trickler {
        int fd = -1;
        size_t sent = 0;
        std::chrono::steady_clock::time_point nextByte;
    };
    std::vector<Trickler> crowd(size);
    const auto trickle = [&](size_t i, std::chrono::steady_clock::time_point now) {
        Trickler& t = crowd[i];
        if (t.fd < 0) {
            t.fd = connect(i);
            t.sent = 0;
            t.nextByte = now;
        }
        if (t.fd >= 0 && now >= t.nextByte && t.sent < request.size()) {
            send(t.fd, request.data() + t.sent++, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            t.nextByte = now + period;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < size; ++i) {
        trickle(i, start);
    }
    channel.ready();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < size; ++i) {
            char byte;
            if (crowd[i].fd >= 0 && recv(crowd[i].fd, &byte, 1, MSG_DONTWAIT) == 0) {
                close(crowd[i].fd);  // dropped by the server: come back at once
                crowd[i].fd = -1;
            }
            trickle(i, now);
        }
        poll(nullptr, 0, 20);
    }
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_TRICKLING_CROWD_H
