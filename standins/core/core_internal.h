#ifndef ZANTOPLATFORM_CORE_INTERNAL_H
#define ZANTOPLATFORM_CORE_INTERNAL_H

// Helpers shared by the core library's calls: the hash's layout, error recording, a file
// descriptor guard, the bounded file reader, the key=value line parser, and the atomic
// rewrite of a file under its change lock.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ztlib.h"

// The string hash: pairs in the order their keys were first set, and an open-addressing
// index over them for O(1) look-ups by key. Rules have ten pairs, and listing rules sets and
// reads them ten thousand times over, so the index is a flat array, not a node per key.
struct ZTLIBSZHASH {
    struct Pair {
        std::string key;
        std::string value;
        size_t hash;
    };
    std::vector<Pair> pairs;
    std::vector<unsigned> slots;  // 0: empty; else the index in pairs plus one

    static constexpr size_t kAbsent = static_cast<size_t>(-1);
    // The index in pairs of `key` (whose std::hash is `hash`), or kAbsent.
    size_t indexOf(std::string_view key, size_t hash) const;
    // Sets key to value; may throw std::bad_alloc, leaving the hash as it was.
    void set(std::string_view key, std::string_view value);
};

namespace zplat_core {

// Records `code` as the calling thread's last error.
void recordError(int code, const char* file, int line) noexcept;
#define ZPLAT_CORE_FAIL(code) ::zplat_core::recordError((code), __FILE__, __LINE__)

// The core library's code for a failed system call.
int codeOfErrno(int err) noexcept;

// Runs `body` and turns an exception of the standard library into `failed`, recorded as an
// allocation failure: no exception crosses a C entry point.
template <typename T, typename Body>
T callGuarded(T failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return failed;
    }
}

// Sets one pair into the hash behind *hash: the work of ZTLIBCSzHashSetValue, fault seam
// included, for callers that hold the key and value as views. < 0 on failure.
int hashSetValue(ZTLIBSZHASH** hash, std::string_view key, std::string_view value) noexcept;

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }
    int release() noexcept {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

  private:
    int _fd = -1;
};

// Reads the whole file at `path`, at most `maxBytes` of it, retrying EINTR and short reads;
// the size from fstat is only a hint (files of /proc report 0). On success fills *ret_text
// and *ret_stat (the status of the descriptor that was read) and returns 0; otherwise
// returns the errno, EFBIG for a file above the cap.
int readFileBounded(const char* path, size_t maxBytes, std::string* ret_text,
                    struct stat* ret_stat);

// Calls `onLine` with every line of `text` (without its '\n' and a trailing '\r').
template <typename OnLine>
void forEachLine(std::string_view text, OnLine&& onLine) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        onLine(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// A line of a key-value file: blank lines and '#' comments are no pairs; the key is the text
// before the first '=', the value what follows it, both without surrounding blanks; a value
// in double quotes loses them. False when the line holds no pair.
bool parseKeyValueLine(std::string_view line, std::string_view* ret_key,
                       std::string_view* ret_value) noexcept;

// The first value of `key` in a key-value text; false when the key is absent.
bool findKeyValue(std::string_view text, std::string_view key, std::string_view* ret_value);

// Copies `text` into buf[size], cut to size - 1 bytes and always NUL-terminated.
void copyBounded(std::string_view text, char* buf, int size) noexcept;

// The exclusive lock that serialises the read-modify-write of one file across processes
// and threads: flock on "<dir>/.<basename>.lock", created if needed and never truncated.
// Readers take no lock: they see the old file or the new one, never a torn one.
class FileChangeLock {
  public:
    // Takes the lock of `path`; with `makeDirs`, missing parent folders are created (0755).
    // Returns 0, or an error code.
    static int acquire(const std::string& path, bool makeDirs, FileChangeLock* ret_lock);

  private:
    UniqueFd _fd;
};

// Replaces the file at `path` with `content`, as the holder of its change lock: writes a
// temporary file beside it, fsyncs it, renames it over the old one and fsyncs the folder,
// so a crash leaves the old file or the new one. The new file gets `mode` and an mtime
// strictly later than `previous` (the old file's status, or null when there was none), so
// that a reader's parse cache sees the change. Leftover temporary files of writers that
// died are removed first. Returns 0, or an error code.
int replaceFileLocked(const std::string& path, std::string_view content, mode_t mode,
                      const struct stat* previous);

}  // namespace zplat_core

#endif  // ZANTOPLATFORM_CORE_INTERNAL_H
