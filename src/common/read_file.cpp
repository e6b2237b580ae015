#include "common/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace zpe {
namespace {

// The first read asks for this much; a stat or io file fits at once, and the buffer
// doubles from there for an smaps file.
constexpr size_t kFirstReadBytes = size_t{16} * 1024;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) noexcept : _fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    int get() const noexcept { return _fd; }

  private:
    int _fd;
};

// read(2) that retries EINTR; < 0 on error.
ssize_t readRetrying(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool readVirtualFile(const char* path, size_t maxBytes, std::string& ret_content,
                     bool* ret_truncated) {
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return false;
    }
    size_t used = 0;
    ret_content.resize(std::min(maxBytes, kFirstReadBytes));
    for (;;) {
        if (used == ret_content.size()) {
            if (used == maxBytes) {
                break;
            }
            ret_content.resize(std::min(maxBytes, used * 2));
        }
        // A virtual file is generated as it is read, one record or page at a time, so a
        // short read says nothing about the end: only 0 does.
        const ssize_t got = readRetrying(file.get(), &ret_content[used], ret_content.size() - used);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            ret_content.resize(used);
            if (ret_truncated != nullptr) {
                *ret_truncated = false;
            }
            return true;
        }
        used += static_cast<size_t>(got);
    }
    // At the cap: one more byte tells a file of exactly maxBytes from a longer one.
    char probe = 0;
    const ssize_t more = readRetrying(file.get(), &probe, 1);
    if (more < 0) {
        return false;
    }
    if (ret_truncated != nullptr) {
        *ret_truncated = more > 0;
    }
    return true;
}

bool readVirtualFileInLinePieces(const char* path,
                                 const std::function<void(std::string_view)>& onPiece) {
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return false;
    }
    const std::unique_ptr<char[]> buffer(new char[kLinePieceBytes]);
    size_t kept = 0;  // the start of a line that the last read cut, moved to the front
    for (;;) {
        const ssize_t got = readRetrying(file.get(), buffer.get() + kept, kLinePieceBytes - kept);
        if (got < 0) {
            return false;
        }
        const size_t used = kept + static_cast<size_t>(got);
        if (got == 0) {
            if (used > 0) {
                onPiece(std::string_view(buffer.get(), used));
            }
            return true;
        }
        const std::string_view text(buffer.get(), used);
        size_t end = text.rfind('\n') + 1;  // 0 when no line ends here
        if (end == 0 && used == kLinePieceBytes) {
            end = used;  // one line fills the buffer: hand it over in pieces
        }
        if (end > 0) {
            onPiece(text.substr(0, end));
        }
        kept = used - end;
        memmove(buffer.get(), buffer.get() + end, kept);
    }
}

bool parseValueAfterKey(std::string_view line, uint64_t& ret_value) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) {
        ++i;
    }
    while (i < line.size() && !isBlank(line[i])) {
        ++i;
    }
    while (i < line.size() && isBlank(line[i])) {
        ++i;
    }
    uint64_t value = 0;
    const char* first = line.data() + i;
    const auto [end, error] = std::from_chars(first, line.data() + line.size(), value);
    if (error != std::errc() || end == first) {
        return false;
    }
    ret_value = value;
    return true;
}

}  // namespace zpe
