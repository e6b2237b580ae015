#ifndef ZPE_UTIL_WRITE_FILE_H
#define ZPE_UTIL_WRITE_FILE_H

// The one loop that writes a whole buffer to a descriptor.

#include <string_view>

namespace zpe {

// Writes all of `data` to `fd`: a write cut short by a signal (EINTR) or by the kernel (a
// short write, as on a pipe or near a full disk) goes on from where it stopped. Returns
// false with errno set when a write fails (ENOSPC, EIO...); a write that takes nothing sets
// EIO, so that a caller never loops.
bool writeAll(int fd, std::string_view data) noexcept;

}  // namespace zpe

#endif  // ZPE_UTIL_WRITE_FILE_H
