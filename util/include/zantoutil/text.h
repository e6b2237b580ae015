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

// The length of the well-formed UTF-8 sequence that starts `text`: 1 for an ASCII byte, 2
// to 4 for a longer one, 0 when its first byte starts none (a stray continuation byte, an
// overlong or cut sequence, a surrogate, a code point beyond U+10FFFF) or `text` is empty.
size_t utf8SequenceLength(std::string_view text) noexcept;

// `text` as it may be written to a terminal or a log line: what another party wrote (a
// peer's answer, a hand-edited file) must neither start a line of its own nor send a
// terminal an escape sequence. Every control character (C0, DEL, and C1 in its UTF-8
// form, which terminals take as control too) and every byte that is not well-formed UTF-8
// is written as "\xNN" (a line break, a tab and a carriage return as "\n", "\t", "\r"), a
// backslash as "\\", so the quoted text tells each original apart. At most `maxBytes` of
// `text` are quoted; the rest is summarised as "... (N more bytes)", counting `alreadyCut`
// bytes that the caller read but did not keep (a program's flood of output).
std::string quoteForLog(std::string_view text, size_t maxBytes = 1024, size_t alreadyCut = 0);

// `count` bytes as lowercase hexadecimal digits, two a byte (a digest's usual text).
std::string hexDigits(const unsigned char* bytes, size_t count);

}  // namespace zpe

#endif  // ZPE_UTIL_TEXT_H
