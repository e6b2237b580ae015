/*
 * Hands a buffer to write(2) until nothing remains, dropping from the view the bytes each call
 * took; empty data succeeds without a single write.
 */
#include <unistd.h>
#include <zantoutil/write_file.h>

#include <cerrno>

namespace zpe {

bool writeAll(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace zpe
