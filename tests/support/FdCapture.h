#ifndef ZPE_TESTS_FD_CAPTURE_H
#define ZPE_TESTS_FD_CAPTURE_H

// Redirects one of the standard descriptors into a memory file while the capture lives,
// and gives back what was written to it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zpe::test {

class FdCapture {
  public:
    explicit FdCapture(int fd) : _fd(fd) {
        flushStdio();
        _memfd = memfd_create("zpe-fd-capture", MFD_CLOEXEC);
        _saved = dup(_fd);
        dup2(_memfd, _fd);
    }
    ~FdCapture() {
        flushStdio();
        dup2(_saved, _fd);
        close(_saved);
        close(_memfd);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Everything written to the descriptor since the capture began.
    std::string text() const {
        flushStdio();
        std::string all;
        char buf[4096];
        ssize_t n;
        for (off_t offset = 0; (n = pread(_memfd, buf, sizeof(buf), offset)) > 0; offset += n) {
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

  private:
    // Text that stdio still buffers belongs to whichever file the descriptor names when it is
    // flushed, so flush before every redirection and every read.
    static void flushStdio() {
        fflush(stdout);
        fflush(stderr);
    }

    int _fd;
    int _memfd = -1;
    int _saved = -1;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_FD_CAPTURE_H
