// Section files: listing, reading, adding and removing "[name]" sections.
//
// Readers go through a parse cache: listing N sections and then reading each one costs
// one parse of the file, not N. Writers rewrite the whole file atomically under its change
// lock (core_internal.h).

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "core/core_internal.h"
#include "core/core_testing.h"
#include "core/section_text.h"
#include "fault/fault.h"

namespace zplat_core {

namespace {

// A rule file of ten thousand rules is about 1.5 MB.
constexpr size_t kMaxSectionFileBytes = 64u << 20;
constexpr size_t kCachedFiles = 4;
// A file changed this close to the moment it was parsed may change again without its
// status showing it (timestamps are only as fine as the file system's clock tick, and an
// in-place write can land in the same tick), so such a parse is not reused.
constexpr long long kRacyWindowNs = 50LL * 1000 * 1000;

long long toNs(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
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
        if (const int err = readFileBounded(path, kMaxSectionFileBytes, &file->text, &readStat)) {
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

// A change in progress: the file's change lock, held, and the file as it is now, read
// under the lock and bypassing the cache.
struct FileChange {
    FileChangeLock lock;
    SectionFile current;
    struct stat st {};
    bool exists = false;  // false: the file is missing and `current` is empty

    int begin(const std::string& path, bool makeDirs) {
        if (const int code = FileChangeLock::acquire(path, makeDirs, &lock)) {
            return code;
        }
        const int err = readFileBounded(path.c_str(), kMaxSectionFileBytes, &current.text, &st);
        if (err != 0 && err != ENOENT) {
            return codeOfErrno(err);
        }
        exists = err == 0;
        current.parse();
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
    if (change.current.find(section) != nullptr) {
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

}  // namespace zplat_core

using zplat_core::callGuarded;

extern "C" int ZTLIBCFileEnumSection(const char* path, ZTLIBSZLIST** list) {
    if (ZPlatFaultHit("ZTLIBCFileEnumSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || list == nullptr || *list == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return callGuarded(-1, [&] {
        const auto file = zplat_core::parseCache().load(path);
        if (file == nullptr) {
            return -1;
        }
        for (const auto& section : file->sections) {
            if (ZTLIBCSzListPush(list, std::string(section.name).c_str()) < 0) {
                return -1;  // the push recorded its code
            }
        }
        return static_cast<int>(file->sections.size());
    });
}

extern "C" int ZTLIBCFileGetSection(const char* path, const char* section, ZTLIBSZHASH** hash) {
    if (ZPlatFaultHit("ZTLIBCFileGetSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || section == nullptr || hash == nullptr || *hash == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return callGuarded(-1, [&] {
        const auto file = zplat_core::parseCache().load(path);
        if (file == nullptr) {
            return -1;
        }
        const auto* found = file->find(section);
        if (found == nullptr) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_SECTION_NOT_FOUND);
            return -1;
        }
        for (size_t i = 0; i < found->pairCount; ++i) {
            const auto& [key, value] = file->pairs[found->firstPair + i];
            if (zplat_core::hashSetValue(hash, key, value) < 0) {
                return -1;  // the hash recorded its code
            }
        }
        return 0;
    });
}

extern "C" int ZTLIBCFileAddSection(const char* path, const char* section, const ZTLIBSZHASH* hash,
                                    const char* lineFormat) {
    if (ZPlatFaultHit("ZTLIBCFileAddSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || *path == '\0' || section == nullptr || hash == nullptr ||
        lineFormat == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return callGuarded(-1, [&] {
        if (const int code = zplat_core::addSection(path, section, hash, lineFormat)) {
            ZPLAT_CORE_FAIL(code);
            return -1;
        }
        return 0;
    });
}

extern "C" int ZTLIBCFileRemoveSection(const char* path, const char* section) {
    if (ZPlatFaultHit("ZTLIBCFileRemoveSection")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || *path == '\0' || section == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return callGuarded(-1, [&] {
        if (const int code = zplat_core::removeSection(path, section)) {
            ZPLAT_CORE_FAIL(code);
            return -1;
        }
        return 0;
    });
}

extern "C" void ZTLIBCFileCacheDrop(void) {
    zplat_core::parseCache().drop();
}
