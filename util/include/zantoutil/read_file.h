#ifndef ZPE_UTIL_READ_FILE_H
#define ZPE_UTIL_READ_FILE_H

// The one bounded reader of files, for the library, the platform stand-ins and the tools:
// whole-file reads under a stated size cap, and the small text helpers that the parsers of
// /proc and /sys/fs/cgroup files share.

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include <zantoutil/text.h>

namespace zpe {

// What readFileBounded does with a file that holds more than its cap.
enum class OverCap {
    // The read fails with EFBIG: a file cut anywhere would parse as another file.
    kFail,
    // The first maxBytes bytes are the text: for readers that need only the start of a
    // file (a command line's first word, the Tgid line of a status file) or whose parsers
    // drop an incomplete last line themselves.
    kKeepPrefix,
    // The first maxBytes bytes up to and including their last line break are the text (none
    // when they hold no line break), so that a cut never turns "123456" into a valid "1234".
    kCutAtLastLine,
};

// Reads the file at `path` from its start, at most `maxBytes` of it, into `ret_content`.
// Files under /proc and /sys report a size of 0, so the reader reads until read(2) gives 0,
// retries EINTR and takes short reads as they come; at the cap, one more byte tells a file
// of exactly `maxBytes` from a longer one (not asked under kKeepPrefix).
// When `ret_stat` is given, the status of the descriptor read goes there, and a regular
// file's size sizes the buffer (one byte more, so that the read that finds the end needs no
// larger one) and, under kFail, refuses a file above the cap before reading it.
// Returns 0, or the errno of the failure (EFBIG for a file over the cap under kFail), which
// errno also holds. The outputs are written only on success.
int readFileBounded(const char* path, size_t maxBytes, OverCap overCap, std::string& ret_content,
                    struct stat* ret_stat = nullptr);

// As readFileBounded, from the descriptor `fd` that the caller opened with the flags its
// file needs (O_NOFOLLOW, O_NONBLOCK), from the descriptor's offset; the caller closes it.
int readDescriptorBounded(int fd, size_t maxBytes, OverCap overCap, std::string& ret_content,
                          struct stat* ret_stat = nullptr);

// Reads the file at `path` in pieces of whole lines and hands each piece to `onPiece`, for
// files too long to hold at once (an smaps file grows by about 1.2 kB per mapping). The
// memory used is bounded by kLinePieceBytes, whatever the file's size: a line longer than
// that comes in several pieces. Returns false when the file cannot be opened or read, after
// handing over whatever came before the failure.
constexpr size_t kLinePieceBytes = size_t{64} * 1024;
bool readVirtualFileInLinePieces(const char* path,
                                 const std::function<void(std::string_view)>& onPiece);

// The number after the first blank-separated word of `line` ("read_bytes: 4096",
// "rss 4096", "Pss:   12 kB"): leading blanks, the word, blanks, then decimal digits.
// Returns false, leaving `ret_value` unchanged, when no digits follow or they overflow.
bool parseValueAfterKey(std::string_view line, uint64_t& ret_value);

}  // namespace zpe

#endif  // ZPE_UTIL_READ_FILE_H
