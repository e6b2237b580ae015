#ifndef ZANTOPLATFORM_CORE_INTERNAL_H
#define ZANTOPLATFORM_CORE_INTERNAL_H

// Helpers shared by the core library's calls: the hash's layout, error recording, the
// key=value line parser, and the atomic rewrite of a file under its change lock. Files are
// read through zpe::readFileBounded (common/read_file.h) and descriptors held in
// zpe::UniqueFd (common/unique_fd.h).

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zantoplatform/ztlib.h>
#include <zantoutil/text.h>
#include <zantoutil/unique_fd.h>

// The string hash: pairs in the order their keys were first set. Keys and values live in
// one text buffer, each followed by its NUL, so that a pair costs no allocation of its own:
// listing ten thousand rules fills and reads ten thousand hashes of ten pairs. A small hash
// finds its keys through a 64-slot table inside it, indexed by a cheap tag of the key (its
// size, first and last byte); a larger one keeps an open-addressing index of full hashes.
struct ZTLIBSZHASH {
    struct Pair {
        uint32_t key;  // offsets and sizes in the text
        uint32_t keySize;
        uint32_t value;
        uint32_t valueSize;
        uint32_t tag;  // tagOf(key): compared before the key's bytes
    };
    static constexpr size_t kSmallPairs = 16;   // at most a quarter of the small table
    static constexpr size_t kInlineText = 256;  // a rule's keys and values fit
    static constexpr size_t kAbsent = static_cast<size_t>(-1);

    // The pairs in order; the first kSmallPairs live inside the hash, so that a hash of a
    // rule is one allocation.
    class PairList {
      public:
        PairList() = default;
        PairList(const PairList&) = delete;
        PairList& operator=(const PairList&) = delete;

        size_t size() const noexcept { return _size; }
        size_t capacity() const noexcept { return _capacity; }
        bool empty() const noexcept { return _size == 0; }
        Pair& operator[](size_t i) noexcept { return _data[i]; }
        const Pair& operator[](size_t i) const noexcept { return _data[i]; }
        Pair* begin() noexcept { return _data; }
        Pair* end() noexcept { return _data + _size; }
        const Pair* begin() const noexcept { return _data; }
        const Pair* end() const noexcept { return _data + _size; }
        // May throw std::bad_alloc, leaving the list as it was.
        void reserve(size_t capacity);
        // Needs room: reserve first.
        void push_back(const Pair& pair) noexcept { _data[_size++] = pair; }

      private:
        Pair _inline[kSmallPairs];
        std::unique_ptr<Pair[]> _heap;
        Pair* _data = _inline;
        size_t _size = 0;
        size_t _capacity = kSmallPairs;
    };
    PairList pairs;

    ZTLIBSZHASH() = default;
    ZTLIBSZHASH(const ZTLIBSZHASH&) = delete;  // points into itself
    ZTLIBSZHASH& operator=(const ZTLIBSZHASH&) = delete;

    std::string_view keyOf(const Pair& pair) const noexcept {
        return {_text + pair.key, pair.keySize};
    }
    std::string_view valueOf(const Pair& pair) const noexcept {
        return {_text + pair.value, pair.valueSize};
    }
    // The value's text, NUL-terminated; valid until the hash's next change.
    const char* valueText(const Pair& pair) const noexcept { return _text + pair.value; }
    // The index in pairs of `key`, or kAbsent.
    size_t indexOf(std::string_view key) const noexcept;
    // Sets key to value; may throw std::bad_alloc or std::length_error, leaving the hash as
    // it was. A key or value read from this very hash may be passed.
    void set(std::string_view key, std::string_view value);
    // Sets each of `count` pairs in turn, as set() does; on an exception the pairs before
    // the failing one stay set. Pairs that lie in order in one piece of the caller's memory,
    // with at least one byte between each view and the next (the "=" and line breaks of a
    // section), are copied into an empty small hash at once.
    void setAll(const std::pair<std::string_view, std::string_view>* pairs, size_t count);

  private:
    static constexpr size_t kSmallSlots = 64;

    bool setAllAtOnce(const std::pair<std::string_view, std::string_view>* pairs, size_t count);
    bool holds(std::string_view text) const noexcept;
    void reserveText(size_t size);
    uint32_t appendText(std::string_view text) noexcept;
    void replaceValue(size_t index, std::string_view value);
    void compact();
    std::vector<uint32_t> largeIndexFor(size_t pairCount) const;

    // Keys and values, each followed by its NUL: in _inlineText until they outgrow it.
    char _inlineText[kInlineText];
    std::unique_ptr<char[]> _heapText;
    char* _text = _inlineText;
    size_t _textSize = 0;
    size_t _textCapacity = kInlineText;
    size_t _unusedText = 0;  // bytes that replaced values left behind
    // Up to kSmallPairs pairs: 0 for a free slot, else the pair's index plus one.
    uint8_t _smallSlots[kSmallSlots] = {};
    // Beyond: the same over full hashes of the keys, at most half full.
    std::vector<uint32_t> _largeSlots;
};

namespace zpe::core {

// Records `code` as the calling thread's last error.
void recordError(int code, const char* file, int line) noexcept;
#define ZPLAT_CORE_FAIL(code) ::zpe::core::recordError((code), __FILE__, __LINE__)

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

// Appends a copy of `item` to the list behind *list: the work of ZTLIBCSzListPush, fault seam
// included, for callers that hold the item as a view. < 0 on failure.
int listPush(ZTLIBSZLIST** list, std::string_view item) noexcept;

using zpe::forEachLine;

// A line of a key-value file: blank lines and '#' comments are no pairs; the key is the text
// before the first '=', the value what follows it, both without surrounding blanks; a value
// in double quotes loses them. False when the line holds no pair.
bool parseKeyValueLine(std::string_view line, std::string_view* ret_key,
                       std::string_view* ret_value) noexcept;

// The first value of `key` in a key-value text; false when the key is absent.
bool findKeyValue(std::string_view text, std::string_view key, std::string_view* ret_value);

// Opens the lock file at `path` for flock: created with `mode` if missing, never truncated,
// never through a symbolic link, and refused (ZTLIB_ERR_NOT_REGULAR_FILE) when it is not a
// regular file, a FIFO included, without blocking on it. Another user's lock file that
// cannot be opened for writing is opened read-only. With `ownerOnly`, an existing lock
// file of the caller's own with another mode is brought to `mode`. Returns 0, or an error
// code; `ret_fd` is written only on success.
int openLockFile(const char* path, mode_t mode, bool ownerOnly, zpe::UniqueFd* ret_fd);

// flock(fd, operation) without blocking, then polling with a growing pause (20 us up to
// 2 ms) until `waitSeconds` have passed. Returns 0, ZTLIB_ERR_LOCK_TIMEOUT, or
// ZTLIB_ERR_IO.
int lockWithin(int fd, int operation, int waitSeconds);

// How long a writer waits for a file's change lock. A change holds it for one read and
// one rewrite of the file, milliseconds even for the largest files; only a stuck or
// hostile holder keeps it longer, and a writer must fail rather than hang behind it.
inline constexpr int kChangeLockWaitSeconds = 5;

// The exclusive lock that serialises the read-modify-write of one file across processes
// and threads: flock on "<dir>/.<basename>.lock", created if needed and never truncated.
// Only writers open it, so it is the owner's alone (mode 0600, and an older lock file of
// the owner's is brought to it). Readers take no lock: they see the old file or the new
// one, never a torn one.
class FileChangeLock {
  public:
    // Takes the lock of `path` within kChangeLockWaitSeconds; with `makeDirs`, missing
    // parent folders are created (0755). Returns 0, or an error code
    // (ZTLIB_ERR_LOCK_TIMEOUT when another holder keeps it).
    static int acquire(const std::string& path, bool makeDirs, FileChangeLock* ret_lock);

  private:
    zpe::UniqueFd _fd;
};

// Replaces the file at `path` with `content`, as the holder of its change lock: writes a
// temporary file beside it, fsyncs it, renames it over the old one and fsyncs the folder,
// so a crash leaves the old file or the new one. The new file gets `mode` and an mtime
// strictly later than `previous` (the old file's status, or null when there was none), so
// that a reader's parse cache sees the change. Leftover temporary files of writers that
// died are removed first. Returns 0, or an error code.
int replaceFileLocked(const std::string& path, std::string_view content, mode_t mode,
                      const struct stat* previous);

}  // namespace zpe::core

#endif  // ZANTOPLATFORM_CORE_INTERNAL_H
