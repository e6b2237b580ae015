#include <zantoutil/read_file.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include <zantoutil/unique_fd.h>

namespace zpe {
namespace {

// The first read asks for this much unless the file's size is known; a stat or io file
// fits at once, and the buffer doubles from there, up to the cap, for a tasks file.
constexpr size_t kFirstReadBytes = size_t{16} * 1024;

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

int readFileBounded(const char* path, size_t maxBytes, OverCap overCap, std::string& ret_content,
                    struct stat* ret_stat) {
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        return errno;
    }
    return readDescriptorBounded(file.get(), maxBytes, overCap, ret_content, ret_stat);
}

namespace {

// How much to read first: the size of a regular file and one byte more (to see its end),
// else a page's worth. With `ret_stat`, fills it; fails with EFBIG for a regular file
// over the cap when that fails. 0, or the errno value.
int firstReadSize(int fd, size_t maxBytes, OverCap overCap, struct stat* ret_stat,
                  size_t& ret_bytes) {
    ret_bytes = kFirstReadBytes;
    if (ret_stat == nullptr) {
        return 0;
    }
    if (fstat(fd, ret_stat) != 0) {
        return errno;
    }
    // Only a regular file's size says anything: /proc and /sys report 0 or a page.
    if (S_ISREG(ret_stat->st_mode) && ret_stat->st_size > 0) {
        const auto size = static_cast<size_t>(ret_stat->st_size);
        if (size > maxBytes && overCap == OverCap::kFail) {
            return errno = EFBIG;
        }
        ret_bytes = size + 1;
    }
    return 0;
}

// Reads until the end or `maxBytes` into `content`, which starts at its first size and
// doubles. 0, or the errno value.
int readUpTo(int fd, size_t maxBytes, std::string& content) {
    size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (used == maxBytes) {
                break;
            }
            content.resize(std::min(maxBytes, used * 2));
        }
        // A virtual file is generated as it is read, one record or page at a time, so a
        // short read says nothing about the end: only 0 does.
        const ssize_t got = readRetrying(fd, &content[used], content.size() - used);
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    content.resize(used);
    return 0;
}

// After `content` has filled the cap: whether more follows, and if so what the cap says
// (fail with EFBIG, or keep the whole lines). 0, or the errno value.
int settleOverCap(int fd, OverCap overCap, std::string& content) {
    char probe = 0;
    const ssize_t more = readRetrying(fd, &probe, 1);
    if (more < 0) {
        return errno;
    }
    if (more > 0) {
        if (overCap == OverCap::kFail) {
            return errno = EFBIG;
        }
        const size_t lastBreak = content.rfind('\n');
        content.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
    }
    return 0;
}

}  // namespace

int readDescriptorBounded(int fd, size_t maxBytes, OverCap overCap, std::string& ret_content,
                          struct stat* ret_stat) {
    struct stat status {};
    size_t firstBytes = 0;
    if (const int error = firstReadSize(fd, maxBytes, overCap,
                                        ret_stat != nullptr ? &status : nullptr, firstBytes)) {
        return error;
    }
    std::string content;
    content.resize(std::min(maxBytes, firstBytes));
    if (const int error = readUpTo(fd, maxBytes, content)) {
        return error;
    }
    if (content.size() == maxBytes && overCap != OverCap::kKeepPrefix) {
        if (const int error = settleOverCap(fd, overCap, content)) {
            return error;
        }
    }
    ret_content.swap(content);
    if (ret_stat != nullptr) {
        *ret_stat = status;
    }
    return 0;
}

bool readVirtualFileInLinePieces(const char* path,
                                 const std::function<void(std::string_view)>& onPiece) {
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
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
