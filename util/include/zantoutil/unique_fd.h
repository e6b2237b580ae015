#ifndef ZPE_UTIL_UNIQUE_FD_H
#define ZPE_UTIL_UNIQUE_FD_H

// The one owner of a file descriptor, shared by the library, the platform stand-ins and
// the tools: move-only, closes what it holds when it goes.

#include <errno.h>
#include <unistd.h>

namespace zpe {

// Owns a file descriptor (or none, -1) and lets it go through `Release` on destruction or
// reset: UniqueFd closes it, a lock descriptor (platform_owners.h) unlocks and closes it.
// Letting go keeps errno as it was: a caller that fails after a read reports the read's
// errno, not whatever close(2) left behind on the way out. An error of close itself is
// dropped; a caller that must see it (a file written and about to be renamed into place)
// closes release() itself.
template <typename Release>
class BasicFd {
  public:
    BasicFd() noexcept = default;
    explicit BasicFd(int fd) noexcept : _fd(fd) {}
    BasicFd(BasicFd&& other) noexcept : _fd(other.release()) {}
    BasicFd& operator=(BasicFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    BasicFd(const BasicFd&) = delete;
    BasicFd& operator=(const BasicFd&) = delete;
    ~BasicFd() noexcept { reset(); }

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }

    // Gives up ownership: the caller lets the returned descriptor go.
    int release() noexcept {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

    // Lets the descriptor held go, if any, and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (_fd >= 0 && _fd != fd) {
            const int saved = errno;
            Release{}(_fd);
            errno = saved;
        }
        _fd = fd;
    }

  private:
    int _fd = -1;
};

struct CloseFd {
    void operator()(int fd) const noexcept { close(fd); }
};

using UniqueFd = BasicFd<CloseFd>;

}  // namespace zpe

#endif  // ZPE_UTIL_UNIQUE_FD_H
