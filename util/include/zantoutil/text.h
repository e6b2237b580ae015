#ifndef ZPE_UTIL_TEXT_H
#define ZPE_UTIL_TEXT_H

// Text helpers shared by the library, the stand-ins and the services: line iteration, the
// bounded copy into a caller's buffer, and the quoting of what a peer says.

#include <stddef.h>

#include <string>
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

// What a peer (a receiver's answer, a program's output, a file's text) said, made safe for
// one line of a log or a terminal: at most `maxBytes` of it, each byte below 0x20 or at
// 0x7f and each backslash written as \xNN, so that it can neither start a line of its own
// ("zantoperfevent monitor: ...") nor send an escape sequence, and a cut said as
// "... N more bytes", counting `alreadyCut` bytes that the caller did not keep. Bytes from
// 0x80 up are kept: names are often UTF-8.
std::string quotePeerText(std::string_view text, size_t maxBytes, size_t alreadyCut = 0);

}  // namespace zpe

#endif  // ZPE_UTIL_TEXT_H
