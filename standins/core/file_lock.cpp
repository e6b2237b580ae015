// Advisory locks on a named lock file, shared or exclusive, with a wait limit in seconds.
//
// This path is hot (the rule-reached query locks and unlocks on every call): one open, one
// fstat, one flock and one close when the lock is free, and no allocation.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

constexpr long kFirstBackoffNs = 20L * 1000;       // 20 microseconds
constexpr long kLastBackoffNs = 2L * 1000 * 1000;  // 2 milliseconds

long long monotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

namespace zpe::core {

int openLockFile(const char* path, mode_t mode, bool ownerOnly, zpe::UniqueFd* ret_fd) {
    // O_NONBLOCK: a FIFO planted at the path must not block the open; it is refused below.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    zpe::UniqueFd fd(open(path, O_RDWR | O_CREAT | flags, mode));
    if (!fd.valid() && errno == EACCES) {
        // Another user's lock file cannot be opened for writing; flock works on a read-only
        // descriptor too, so the shared lock can still be taken.
        fd.reset(open(path, O_RDONLY | flags));
    }
    if (!fd.valid()) {
        return codeOfErrno(errno);
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return ZTLIB_ERR_IO;
    }
    if (!S_ISREG(st.st_mode)) {
        return ZTLIB_ERR_NOT_REGULAR_FILE;
    }
    // Whoever can open a lock file can hold it, and so stall its owner's writers. A lock
    // file made by an older release, readable by all, is narrowed as soon as its owner
    // takes it; a descriptor opened before that keeps working until it is closed, which is
    // why every wait is bounded as well.
    if (ownerOnly && st.st_uid == geteuid() && (st.st_mode & 07777) != (mode & 07777)) {
        (void)fchmod(fd.get(), mode & 07777);
    }
    *ret_fd = std::move(fd);
    return 0;
}

int lockWithin(int fd, int operation, int waitSeconds) {
    long long deadline = -1;
    long backoffNs = kFirstBackoffNs;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return ZTLIB_ERR_IO;
        }
        const long long now = monotonicNs();
        if (deadline < 0) {
            deadline =
                now + static_cast<long long>(waitSeconds > 0 ? waitSeconds : 0) * 1000000000LL;
        }
        if (now >= deadline) {
            return ZTLIB_ERR_LOCK_TIMEOUT;
        }
        const long long left = deadline - now;
        const struct timespec pause = {0, left < backoffNs ? static_cast<long>(left) : backoffNs};
        nanosleep(&pause, nullptr);
        backoffNs = backoffNs * 2 > kLastBackoffNs ? kLastBackoffNs : backoffNs * 2;
    }
}

}  // namespace zpe::core

extern "C" int ZTLIBCFileLockTimeByFile(const char* path, int exclusive, int waitSeconds, int* fd) {
    if (ZPLAT_FAULT_HIT("ZTLIBCFileLockTimeByFile")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return 0;
    }
    if (path == nullptr || fd == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    // Readers of any user take the shared lock of these files (the rule-reached state's), so
    // a new one is readable by all and an existing one keeps its mode.
    zpe::UniqueFd lockFd;
    if (const int code = zpe::core::openLockFile(path, 0644, false, &lockFd)) {
        ZPLAT_CORE_FAIL(code);
        return 0;
    }
    if (const int code =
            zpe::core::lockWithin(lockFd.get(), exclusive ? LOCK_EX : LOCK_SH, waitSeconds)) {
        ZPLAT_CORE_FAIL(code);
        return 0;
    }
    *fd = lockFd.release();
    return 1;
}

extern "C" int ZTLIBCFileUnlockByFile(int fd) {
    if (ZPLAT_FAULT_HIT("ZTLIBCFileUnlockByFile")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return 0;
    }
    if (fd < 0) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    if (flock(fd, LOCK_UN) != 0) {
        ZPLAT_CORE_FAIL(errno == EBADF ? ZTLIB_ERR_BAD_PARAMETER : ZTLIB_ERR_IO);
        return 0;
    }
    // The lock is released whatever close reports; Linux frees the descriptor even then.
    (void)close(fd);
    return 1;
}
