#ifndef ZPE_CLI_DESCRIPTOR_H
#define ZPE_CLI_DESCRIPTOR_H

// The tool's one owner of a file descriptor: move-only, closes what it holds on every path
// out. Closing keeps errno as it was, so that a failure is reported with its own errno.

#include <errno.h>
#include <unistd.h>

namespace zpe::cli {

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = other._fd;
            other._fd = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }

  private:
    void reset() noexcept {
        if (_fd >= 0) {
            const int saved = errno;
            close(_fd);
            errno = saved;
        }
        _fd = -1;
    }

    int _fd = -1;
};

}  // namespace zpe::cli

#endif  // ZPE_CLI_DESCRIPTOR_H
