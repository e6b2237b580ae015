#ifndef ZPE_COMMON_UNIQUE_FD_H
#define ZPE_COMMON_UNIQUE_FD_H

// The one owner of a file descriptor, shared by the library, the platform stand-ins and
// the tools: move-only, closes what it holds when it goes.

#include <errno.h>
#include <unistd.h>

namespace zpe {

// Owns a file descriptor (or none, -1) and closes it on destruction or reset. Closing
// keeps errno as it was: a caller that fails after a read reports the read's errno, not
// whatever close(2) left behind on the way out. An error of close itself is dropped; a
// caller that must see it (a file written and about to be renamed into place) closes
// release() itself.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() noexcept { reset(); }

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }

    // Gives up ownership: the caller closes the returned descriptor.
    int release() noexcept {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (_fd >= 0 && _fd != fd) {
            const int saved = errno;
            close(_fd);
            errno = saved;
        }
        _fd = fd;
    }

  private:
    int _fd = -1;
};

}  // namespace zpe

#endif  // ZPE_COMMON_UNIQUE_FD_H
