#ifndef ZPE_COMMON_READ_FILE_H
#define ZPE_COMMON_READ_FILE_H

// The one reader of virtual files (/proc, /sys/fs/cgroup): whole-file reads with a stated
// size cap, and the small text helpers that the parsers of those files share.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

namespace zpe {

// Reads the file at `path` from its start into `ret_content` (its old content is replaced,
// its capacity reused). Reading stops at end of file or once `maxBytes` bytes are in. Files
// under /proc and /sys report a size of 0, so the size is never asked: the reader reads
// until read(2) gives 0, retries EINTR and takes short reads as they come.
// Returns false when the file cannot be opened or read; `ret_content` is then unspecified.
// `ret_truncated`, when given, tells whether the file holds more than `maxBytes` bytes.
bool readVirtualFile(const char* path, size_t maxBytes, std::string& ret_content,
                     bool* ret_truncated = nullptr);

// Reads the file at `path` in pieces of whole lines and hands each piece to `onPiece`, for
// files too long to hold at once (an smaps file grows by about 1.2 kB per mapping). The
// memory used is bounded by kLinePieceBytes, whatever the file's size: a line longer than
// that comes in several pieces. Returns false when the file cannot be opened or read, after
// handing over whatever came before the failure.
constexpr size_t kLinePieceBytes = size_t{64} * 1024;
bool readVirtualFileInLinePieces(const char* path,
                                 const std::function<void(std::string_view)>& onPiece);

// Calls `onLine` with each line of `text`, without its line break. A last line without a
// line break counts; an empty text has no lines. `onLine` returns false to stop.
template <typename OnLine>
void forEachLine(std::string_view text, OnLine&& onLine) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!onLine(line) || end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

// The number after the first blank-separated word of `line` ("read_bytes: 4096",
// "rss 4096", "Pss:   12 kB"): leading blanks, the word, blanks, then decimal digits.
// Returns false, leaving `ret_value` unchanged, when no digits follow or they overflow.
bool parseValueAfterKey(std::string_view line, uint64_t& ret_value);

}  // namespace zpe

#endif  // ZPE_COMMON_READ_FILE_H
