// Section files: listing, reading, adding and removing "[name]" sections.
//
// Readers go through a parse cache: listing N sections and then reading each one costs
// one parse of the file, not N. Writers rewrite the whole file atomically under its change
// lock (core_internal.h).

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include <zantoutil/read_file.h>
#include "core/core_internal.h"
#include "core/core_testing.h"
#include "core/section_text.h"
#include "fault/fault.h"

namespace zpe::core {

namespace {

// A rule file of ten thousand rules is about 1.5 MB.
constexpr size_t kMaxSectionFileBytes = 64u << 20;
constexpr size_t kCachedFiles = 4;
// A file changed this close to the moment it was parsed may change again without its
// status showing it (timestamps are only as fine as the file system's clock tick, and an
// in-place write can land in the same tick), so such a parse is not reused.
constexpr long long kRacyWindowNs = 50LL * 1000 * 1000;
// How long an enumeration's parse stays pinned for the section reads that follow it.
constexpr long long kPinNs = 200LL * 1000 * 1000;

long long toNs(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The coarse clock is a few milliseconds fine and costs no system call, which is all that
// a pin's expiry needs.
long long coarseMonotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return toNs(now);
}

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;

    explicit FileStamp(const struct stat& st)
        : dev(st.st_dev),
          ino(st.st_ino),
          size(st.st_size),
          mtimeNs(toNs(st.st_mtim)),
          ctimeNs(toNs(st.st_ctim)) {}
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
};

struct CacheEntry {
    std::string path;
    FileStamp stamp;
    bool trusted;  // false: parsed within the racy window of its last change
    std::shared_ptr<const SectionFile> file;
};

class ParseCache {
  public:
    // The parsed file at `path`, from the cache while its status is unchanged.
    // Null, with the error recorded, on failure.
    std::shared_ptr<const SectionFile> load(const char* path) {
        struct stat st {};
        if (stat(path, &st) != 0) {
            ZPLAT_CORE_FAIL(codeOfErrno(errno));
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> guard(_mutex);
            for (const CacheEntry& entry : _entries) {
                if (entry.path == path) {
                    if (entry.trusted && entry.stamp == FileStamp(st)) {
                        return entry.file;
                    }
                    break;
                }
            }
        }
        struct timespec moment {};
        clock_gettime(CLOCK_REALTIME, &moment);
        auto file = std::make_shared<SectionFile>();
        struct stat readStat {};
        if (const int err = zpe::readFileBounded(path, kMaxSectionFileBytes, zpe::OverCap::kFail,
                                                 file->text, &readStat)) {
            ZPLAT_CORE_FAIL(codeOfErrno(err));
            return nullptr;
        }
        file->parse();
        const long long changed = std::max(toNs(readStat.st_mtim), toNs(readStat.st_ctim));
        const bool trusted = toNs(moment) - changed > kRacyWindowNs;
        store(CacheEntry{path, FileStamp(readStat), trusted, file});
        return file;
    }

    void drop() {
        std::lock_guard<std::mutex> guard(_mutex);
        _entries.clear();
    }

  private:
    void store(CacheEntry entry) {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto it = _entries.begin(); it != _entries.end(); ++it) {
            if (it->path == entry.path) {
                _entries.erase(it);
                break;
            }
        }
        if (_entries.size() == kCachedFiles) {
            _entries.erase(_entries.begin());
        }
        _entries.push_back(std::move(entry));
    }

    std::mutex _mutex;
    std::vector<CacheEntry> _entries;  // oldest first
};

ParseCache& parseCache() {
    static ParseCache* cache = new ParseCache;  // never destroyed: callers may run at exit
    return *cache;
}

// The enumeration pin. Checking the file's status on every section read would cost a
// stat() per section, more than reading the section itself, and a listing reads every
// section right after enumerating them. So ZTLIBCFileEnumSection, which always validates
// the file (stat, and the racy-timestamp rule), pins the parse that it validated for the
// calling thread: the next ZTLIBCFileGetSection calls of that thread on the same path, at
// most as many as the sections it returned and within kPinNs, are served from that parse
// without a system call. A listing thus reads one consistent version of the file, as of
// its enumeration, even if the file is rewritten half-way; a change made meanwhile is seen
// by the next enumeration. Every other read (another thread, another path, an expired or
// used-up pin, no enumeration before it) validates the file as before, and a change made
// by the thread itself (add, remove) or a cache drop ends its pin.
struct EnumerationPin {
    std::string path;
    std::shared_ptr<const SectionFile> file;
    size_t readsLeft = 0;
    long long expiresNs = 0;
    size_t nextSection = 0;  // a listing reads the sections in order: look here first
};

// A pointer, so that the thread's pin is trivially destroyed; the reaper frees it when the
// thread ends, and a call made after that (at exit) finds no pin.
thread_local EnumerationPin* tPin = nullptr;
struct PinReaper {
    ~PinReaper() {
        delete tPin;
        tPin = nullptr;
    }
};
thread_local PinReaper tPinReaper;

void unpin() noexcept {
    if (tPin != nullptr) {
        tPin->readsLeft = 0;
        tPin->file.reset();  // do not keep a parse that the cache has let go alive
    }
}

// Pins `file`, just validated for `path`, for the calling thread's next `reads` reads. A pin
// only saves work: when it cannot be made, the reads validate the file themselves.
void pin(const char* path, std::shared_ptr<const SectionFile> file, size_t reads) noexcept {
    try {
        if (tPin == nullptr) {
            (void)&tPinReaper;  // registers the reaper for this thread
            tPin = new EnumerationPin;
        }
        tPin->path.assign(path);
        tPin->file = std::move(file);
        tPin->readsLeft = reads;
        tPin->expiresNs = coarseMonotonicNs() + kPinNs;
        tPin->nextSection = 0;
    } catch (...) {
        unpin();
    }
}

// The pinned parse of `path`, taking one read from the pin; null when there is none.
const SectionFile* takePinnedRead(const char* path) noexcept {
    EnumerationPin* p = tPin;
    if (p == nullptr || p->readsLeft == 0) {
        return nullptr;
    }
    if (p->path != path) {
        return nullptr;  // a read of another file leaves the pin to the listing
    }
    if (coarseMonotonicNs() >= p->expiresNs) {
        unpin();
        return nullptr;
    }
    --p->readsLeft;
    return p->file.get();
}

// The section that GetSection reads for `name` (the first of that name) in a pinned parse,
// found in file order when the reads follow the enumeration.
const SectionFile::Section* findPinned(const SectionFile& file, const char* name) {
    EnumerationPin& p = *tPin;
    const size_t next = p.nextSection;
    if (next < file.sections.size() && file.sections[next].name == name) {
        p.nextSection = next + 1;
        return &file.sections[file.sections[next].firstOfName];
    }
    return file.find(name);
}

// A change in progress: the file's change lock, held, and the file's text as it is now, read
// under the lock and bypassing the cache.
struct FileChange {
    FileChangeLock lock;
    SectionFile current;  // parsed only by a change that needs the sections
    struct stat st {};
    bool exists = false;  // false: the file is missing and `current` is empty

    int begin(const std::string& path, bool makeDirs) {
        if (const int code = FileChangeLock::acquire(path, makeDirs, &lock)) {
            return code;
        }
        const int err = zpe::readFileBounded(path.c_str(), kMaxSectionFileBytes,
                                             zpe::OverCap::kFail, current.text, &st);
        if (err != 0 && err != ENOENT) {
            return codeOfErrno(err);
        }
        exists = err == 0;
        return 0;
    }
};

int addSection(const char* path, const char* section, const ZTLIBSZHASH* hash,
               const char* lineFormat) {
    std::string sectionText;
    if (const int code = renderSection(section, *hash, lineFormat, &sectionText)) {
        return code;
    }
    const std::string filePath(path);
    FileChange change;
    if (const int code = change.begin(filePath, true)) {
        return code;
    }
    // One name to look for: a search of the text, not a parse of every section.
    if (holdsSection(change.current.text, section)) {
        return ZTLIB_ERR_SECTION_EXISTS;
    }
    std::string text = std::move(change.current.text);
    if (!text.empty() && text.back() != '\n') {
        text.push_back('\n');
    }
    text += sectionText;
    return replaceFileLocked(filePath, text, change.exists ? (change.st.st_mode & 07777) : 0644,
                             change.exists ? &change.st : nullptr);
}

int removeSection(const char* path, const char* section) {
    const std::string filePath(path);
    FileChange change;
    if (const int code = change.begin(filePath, false)) {
        return code;
    }
    if (!change.exists) {
        return ZTLIB_ERR_FILE_NOT_FOUND;
    }
    change.current.parse();
    if (change.current.find(section) == nullptr) {
        return ZTLIB_ERR_SECTION_NOT_FOUND;
    }
    const std::string_view all(change.current.text);
    std::string text;
    text.reserve(all.size());
    size_t kept = 0;
    for (const SectionFile::Section& s : change.current.sections) {
        if (s.name == section) {
            text.append(all.substr(kept, s.begin - kept));
            kept = s.end;
        }
    }
    text.append(all.substr(kept));
    return replaceFileLocked(filePath, text, change.st.st_mode & 07777, &change.st);
}

}  // namespace

}  // namespace zpe::core

using zpe::core::callGuarded;

extern "C" int ZTLIBCFileEnumSection(const char* path, ZTLIBSZLIST** list) {
    if (ZPLAT_FAULT_HIT("ZTLIBCFileEnumSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || list == nullptr || *list == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    zpe::core::unpin();
    return callGuarded(-1, [&] {
        auto file = zpe::core::parseCache().load(path);
        if (file == nullptr) {
            return -1;
        }
        for (const auto& section : file->sections) {
            if (zpe::core::listPush(list, section.name) < 0) {
                return -1;  // the push recorded its code
            }
        }
        const size_t count = file->sections.size();
        zpe::core::pin(path, std::move(file), count);
        return static_cast<int>(count);
    });
}

extern "C" int ZTLIBCFileGetSection(const char* path, const char* section, ZTLIBSZHASH** hash) {
    if (ZPLAT_FAULT_HIT("ZTLIBCFileGetSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || section == nullptr || hash == nullptr || *hash == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return callGuarded(-1, [&] {
        // Owns the parse when it does not come from the pin, which owns it otherwise.
        std::shared_ptr<const zpe::core::SectionFile> loaded;
        const zpe::core::SectionFile* file = zpe::core::takePinnedRead(path);
        const zpe::core::SectionFile::Section* found = nullptr;
        if (file != nullptr) {
            found = zpe::core::findPinned(*file, section);
        } else {
            loaded = zpe::core::parseCache().load(path);
            if (loaded == nullptr) {
                return -1;
            }
            file = loaded.get();
            found = file->find(section);
        }
        if (found == nullptr) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_SECTION_NOT_FOUND);
            return -1;
        }
        // One set of the hash per pair, as ZTLIBCSzHashSetValue would make them, counted by
        // the fault seam at once.
        const int wanted = static_cast<int>(found->pairCount);
        const int allowed = ZPLAT_FAULT_HIT_MANY("ZTLIBCSzHashSetValue", wanted);
        (*hash)->setAll(&file->pairs[found->firstPair], static_cast<size_t>(allowed));
        if (allowed < wanted) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        return 0;
    });
}

extern "C" int ZTLIBCFileAddSection(const char* path, const char* section, const ZTLIBSZHASH* hash,
                                    const char* lineFormat) {
    if (ZPLAT_FAULT_HIT("ZTLIBCFileAddSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || *path == '\0' || section == nullptr || hash == nullptr ||
        lineFormat == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    zpe::core::unpin();  // the thread reads its own change from now on
    return callGuarded(-1, [&] {
        if (const int code = zpe::core::addSection(path, section, hash, lineFormat)) {
            ZPLAT_CORE_FAIL(code);
            return -1;
        }
        return 0;
    });
}

extern "C" int ZTLIBCFileRemoveSection(const char* path, const char* section) {
    if (ZPLAT_FAULT_HIT("ZTLIBCFileRemoveSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || *path == '\0' || section == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    zpe::core::unpin();  // the thread reads its own change from now on
    return callGuarded(-1, [&] {
        if (const int code = zpe::core::removeSection(path, section)) {
            ZPLAT_CORE_FAIL(code);
            return -1;
        }
        return 0;
    });
}

extern "C" void ZTLIBCFileCacheDrop(void) {
    zpe::core::unpin();
    zpe::core::parseCache().drop();
}
