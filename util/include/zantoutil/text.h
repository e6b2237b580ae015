#ifndef ZPE_UTIL_TEXT_H
#define ZPE_UTIL_TEXT_H

// Text helpers shared by the library, the stand-ins and the services: line iteration and
// the bounded copy into a caller's buffer.

#include <stddef.h>

#include <string_view>
#include <type_traits>

namespace zpe {

// Calls `onLine` with each line of `text`, without its line break: a line ends at '\n',
// and a '\r' at its end is dropped too (files edited on another system end their lines
// so; no file of /proc or /sys holds one). A last line without a line break counts; an
// empty text has no lines. An `onLine` that returns bool stops the iteration
// by returning false; one that returns nothing sees every line. A caller whose text may
// have been cut by a read bound passes only its whole lines (up to its last '\n').
template <typename OnLine>
void forEachLine(std::string_view text, OnLine&& onLine) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if constexpr (std::is_void_v<decltype(onLine(line))>) {
            onLine(line);
        } else if (!onLine(line)) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

// Copies `text` into the buffer of `size` bytes at `ret_buffer`, cut to size - 1 bytes and
// always NUL-terminated; the bytes after the NUL are left alone. Returns the number of
// bytes copied before the NUL. A null buffer or a size of 0 copies nothing and returns 0.
size_t copyBounded(std::string_view text, char* ret_buffer, size_t size) noexcept;

}  // namespace zpe

#endif  // ZPE_UTIL_TEXT_H
