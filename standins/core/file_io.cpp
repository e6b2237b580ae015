// File plumbing shared by the core library's calls: the change lock beside a file, and the
// atomic rewrite.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <zantoutil/owned.h>
#include <zantoutil/write_file.h>
#include "core/core_internal.h"

namespace zpe::core {

namespace {

struct SplitPath {
    std::string dir;
    std::string base;
};

SplitPath splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// mkdir -p of the folders above `path`, each new one with mode 0755 (less the umask).
int makeParentDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

std::string temporaryPrefix(const std::string& base) {
    return "." + base + ".tmp-";
}

// Temporary files are made only under the change lock, so while it is held every one that
// exists was left by a writer that died between creating and renaming it.
void removeStaleTemporaries(int dirFd, const std::string& base) {
    const int scanFd = dup(dirFd);
    if (scanFd < 0) {
        return;
    }
    const zpe::Owned<DIR, closedir> dir(fdopendir(scanFd));
    if (dir == nullptr) {
        close(scanFd);
        return;
    }
    const std::string prefix = temporaryPrefix(base);
    // readdir is safe beside other threads on a stream of its own, as this one is.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = readdir(dir.get())) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            (void)unlinkat(dirFd, entry->d_name, 0);
        }
    }
}

// The new file's mtime: now, unless that is not strictly later than the old file's (a
// clock step back, or two changes within the file system's timestamp granularity).
struct timespec laterMtime(const struct stat* previous) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (previous == nullptr) {
        return now;
    }
    const struct timespec& old = previous->st_mtim;
    if (now.tv_sec > old.tv_sec || (now.tv_sec == old.tv_sec && now.tv_nsec > old.tv_nsec)) {
        return now;
    }
    struct timespec next = old;
    if (++next.tv_nsec == 1000000000L) {
        next.tv_nsec = 0;
        ++next.tv_sec;
    }
    return next;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    TemporaryFile(int dirFd, std::string name) : _dirFd(dirFd), _name(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!_kept) {
            (void)unlinkat(_dirFd, _name.c_str(), 0);
        }
    }
    const char* name() const noexcept { return _name.c_str(); }
    void keep() noexcept { _kept = true; }

  private:
    int _dirFd;
    std::string _name;
    bool _kept = false;
};

std::atomic<unsigned> gTemporaryCounter{0};

}  // namespace

int FileChangeLock::acquire(const std::string& path, bool makeDirs, FileChangeLock* ret_lock) {
    const SplitPath split = splitPath(path);
    const std::string lockPath = split.dir + "/." + split.base + ".lock";
    zpe::UniqueFd fd;
    int code = openLockFile(lockPath.c_str(), 0600, true, &fd);
    if (code == ZTLIB_ERR_FILE_NOT_FOUND && makeDirs) {
        if (const int err = makeParentDirs(path)) {
            return codeOfErrno(err);
        }
        code = openLockFile(lockPath.c_str(), 0600, true, &fd);
    }
    if (code != 0) {
        return code;
    }
    if (const int lockCode = lockWithin(fd.get(), LOCK_EX, kChangeLockWaitSeconds)) {
        return lockCode;
    }
    ret_lock->_fd = std::move(fd);
    return 0;
}

int replaceFileLocked(const std::string& path, std::string_view content, mode_t mode,
                      const struct stat* previous) {
    const SplitPath split = splitPath(path);
    zpe::UniqueFd dirFd(open(split.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) {
        return codeOfErrno(errno);
    }
    removeStaleTemporaries(dirFd.get(), split.base);

    const std::string prefix = temporaryPrefix(split.base) + std::to_string(getpid()) + "-";
    zpe::UniqueFd fd;
    std::string name;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        name = prefix + std::to_string(gTemporaryCounter.fetch_add(1));
        fd = zpe::UniqueFd(openat(dirFd.get(), name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) {
            return codeOfErrno(errno);
        }
    }
    if (!fd.valid()) {
        return ZTLIB_ERR_IO;
    }
    TemporaryFile temporary(dirFd.get(), name);

    const struct timespec mtime = laterMtime(previous);
    const struct timespec times[2] = {mtime, mtime};
    // fchmod, not the open mode: the umask must not change the old file's mode.
    if (fchmod(fd.get(), mode) != 0 || !zpe::writeAll(fd.get(), content) ||
        futimens(fd.get(), times) != 0 || fsync(fd.get()) != 0) {
        return ZTLIB_ERR_IO;
    }
    if (close(fd.release()) != 0) {
        return ZTLIB_ERR_IO;
    }
    if (renameat(dirFd.get(), temporary.name(), dirFd.get(), split.base.c_str()) != 0) {
        return codeOfErrno(errno);
    }
    temporary.keep();
    // The rename is durable only once the folder is on disk.
    if (fsync(dirFd.get()) != 0) {
        return ZTLIB_ERR_IO;
    }
    return 0;
}

}  // namespace zpe::core
