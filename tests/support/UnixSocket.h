#ifndef ZPE_TESTS_UNIX_SOCKET_H
#define ZPE_TESTS_UNIX_SOCKET_H

// A connection to a stream socket in the file system, for the tests of its servers.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zpe::test {

// A descriptor connected to the Unix-domain stream socket at `path`, or -1.
inline int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when something accepts connections on the socket at `path`.
inline bool socketAnswers(const std::string& path) {
    const int fd = connectTo(path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_UNIX_SOCKET_H
