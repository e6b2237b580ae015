// Every message of the rule-reached state is logged under one source name.
#define ZPE_LOG_SOURCE "rule_reached_ctrl"

#include "rule_reached/shm_segment.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <zantoplatform/ztlib.h>
#include <zantoutil/log.h>
#include <zantoutil/unique_fd.h>

namespace zpe::rule_reached {

ShmInfoRecord ShmInfo = {-1, kShmInitialSize};
std::mutex g_segmentMutex;

namespace {

// A fork while another thread is inside a call would give the child a mutex that no thread
// of its own will ever unlock. The fork waits for the call to end instead.
void holdForFork() noexcept {
    pthread_mutex_lock(g_segmentMutex.native_handle());
}
void releaseAfterFork() noexcept {
    pthread_mutex_unlock(g_segmentMutex.native_handle());
}
const int g_forkHandlers = pthread_atfork(holdForFork, releaseAfterFork, releaseAfterFork);

}  // namespace

namespace {

// The attachment that openSegment keeps from one call to the next.
struct KeptSegment {
    ShmAttachment attachment;
    int shmid = -1;
    Access access = Access::kRead;
};
KeptSegment g_kept;

}  // namespace

ShmAttachment::ShmAttachment(ShmAttachment&& other) noexcept
    : _data(other._data), _size(other._size) {
    other._data = nullptr;
    other._size = 0;
}

ShmAttachment& ShmAttachment::operator=(ShmAttachment&& other) noexcept {
    if (this != &other) {
        detach();
        _data = other._data;
        _size = other._size;
        other._data = nullptr;
        other._size = 0;
    }
    return *this;
}

bool ShmAttachment::detach() noexcept {
    if (_data == nullptr) {
        return true;
    }
    const bool detached = shmdt(_data) == 0;
    _data = nullptr;
    _size = 0;
    return detached;
}

bool ShmAccessLockCtrl(int* fd, bool exclusive) {
    const int exclusiveFlag = exclusive ? 1 : 0;
    if (ZTLIBCFileLockTimeByFile(kSegmentLockPath, exclusiveFlag, kLockWaitLimit, fd) == 0) {
        ZPE_LOG_ERR("ZTLIBCFileLockTimeByFile(\"%s\", %d, %d, %p) failed", kSegmentLockPath,
                    exclusiveFlag, kLockWaitLimit, static_cast<void*>(fd));
        return false;
    }
    return true;
}

namespace {

// The lock file's descriptor that AccessLock keeps, with the process that opened it and
// the identity of the file.
struct KeptLockFile {
    zpe::UniqueFd fd;
    pid_t owner = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
KeptLockFile g_lockFile;

// Takes the lock on the kept descriptor without waiting. False, with the descriptor let
// go, when there is none this process opened, the lock is held elsewhere, or the path no
// longer names the file.
bool lockKeptFile(int operation) {
    if (!g_lockFile.fd.valid()) {
        return false;
    }
    if (g_lockFile.owner == getpid() && flock(g_lockFile.fd.get(), operation | LOCK_NB) == 0) {
        // Checked with the lock held: a file put in place of the old one before the lock
        // was taken is seen, and its lockers are not left to run beside this call.
        struct stat st {};
        if (lstat(kSegmentLockPath, &st) == 0 && st.st_dev == g_lockFile.device &&
            st.st_ino == g_lockFile.inode) {
            return true;
        }
        (void)flock(g_lockFile.fd.get(), LOCK_UN);
    }
    g_lockFile = KeptLockFile();
    return false;
}

}  // namespace

bool AccessLock::acquire() {
    if (lockKeptFile(_exclusive ? LOCK_EX : LOCK_SH)) {
        _held = true;
        return true;
    }
    int fd = -1;
    if (!ShmAccessLockCtrl(&fd, _exclusive)) {
        ZPE_LOG_ERR("ShmAccessLockCtrl(%p, %s, TRUE) failed", static_cast<void*>(&fd),
                    _exclusive ? "TRUE" : "FALSE");
        return false;
    }
    // A descriptor whose file cannot be told (fstat failing) keeps no identity, so the
    // next call's check fails and opens the file afresh.
    struct stat st {};
    (void)fstat(fd, &st);
    g_lockFile.fd.reset(fd);
    g_lockFile.owner = getpid();
    g_lockFile.device = st.st_dev;
    g_lockFile.inode = st.st_ino;
    _held = true;
    return true;
}

AccessLock::~AccessLock() {
    if (_held && flock(g_lockFile.fd.get(), LOCK_UN) != 0) {
        ZPE_LOG_ERR("Fail to release the lock, errno: %s", zpe::errnoText().text);
        // Closing the descriptor drops the lock, so that nobody waits on it.
        g_lockFile = KeptLockFile();
    }
}

namespace {

// Requests the segment under the key; logs the failure with the request's errno.
int requestSegment(size_t size, int flags) {
    const int shmid = shmget(kSegmentKey, size, flags);
    if (shmid < 0) {
        ZPE_LOG_ERR("Fail to create the segment, errno: %s", zpe::errnoText().text);
    }
    return shmid;
}

}  // namespace

bool attachSegment(int shmid, size_t size, Access access, ShmAttachment& ret_attachment) {
    void* data = shmat(shmid, nullptr, access == Access::kRead ? SHM_RDONLY : 0);
    // shmat reports failure as (void*)-1, not as null.
    if (reinterpret_cast<intptr_t>(data) == -1) {
        ZPE_LOG_ERR("Fail to attach the segment to data space, errno: %s", zpe::errnoText().text);
        return false;
    }
    ret_attachment = ShmAttachment(static_cast<char*>(data), size);
    return true;
}

bool markSegment(int shmid) {
    if (shmctl(shmid, IPC_RMID, nullptr) != 0) {
        ZPE_LOG_ERR("Fail to mark the segment to be destroyed, errno: %s", zpe::errnoText().text);
        return false;
    }
    return true;
}

bool isTrustedSegment(const struct shmid_ds& status) {
    const uid_t self = geteuid();
    const auto trusted = [self](uid_t uid) { return uid == 0 || uid == self; };
    return trusted(status.shm_perm.uid) && trusted(status.shm_perm.cuid) &&
           (status.shm_perm.mode & (S_IWGRP | S_IWOTH)) == 0;
}

void logUntrustedSegment(const struct shmid_ds& status, bool removed) {
    const auto owner = static_cast<unsigned>(status.shm_perm.uid);
    const auto creator = static_cast<unsigned>(status.shm_perm.cuid);
    const auto mode = static_cast<unsigned>(status.shm_perm.mode & 0777);
    if (removed) {
        ZPE_LOG_ERR("Removed an untrusted segment (owner uid %u, creator uid %u, mode %03o)", owner,
                    creator, mode);
    } else {
        ZPE_LOG_ERR("Fail to trust the segment (owner uid %u, creator uid %u, mode %03o)", owner,
                    creator, mode);
    }
}

namespace {

// Whether the kept attachment still serves a call that needs `access`: its segment still
// holds the key (only one segment can; a marked one has lost it), is not marked, has the
// size attached, is still trusted, and was attached with that access. Asks the segment
// alone: the request by key takes the namespace's lock for writing, which the processes
// that query at once would queue on.
bool keptSegmentServes(Access access) {
    struct shmid_ds status {};
    return g_kept.shmid >= 0 && shmctl(g_kept.shmid, IPC_STAT, &status) == 0 &&
           status.shm_perm.__key == kSegmentKey && (status.shm_perm.mode & SHM_DEST) == 0 &&
           g_kept.attachment.size() == status.shm_segsz && isTrustedSegment(status) &&
           (access == Access::kRead || g_kept.access == Access::kReadWrite);
}

}  // namespace

ShmAttachment* openSegment(Access access) {
    if (keptSegmentServes(access)) {
        // The update's size policy and a later destruction go by the record: it is the kept
        // segment's, whatever a creation in between wrote into it.
        ShmInfo.shmid = g_kept.shmid;
        ShmInfo.size = static_cast<uint32_t>(
            std::min<size_t>(g_kept.attachment.size(), std::numeric_limits<uint32_t>::max()));
        return &g_kept.attachment;
    }
    // The size is not demanded: another process may have replaced the segment by a larger
    // or smaller one since this process last saw it. The request asks only for the access
    // that the call needs, so that a process allowed to read alone can still query.
    const int shmid = requestSegment(0, access == Access::kRead ? 0444 : kShmMode);
    struct shmid_ds status {};
    if (shmid >= 0 && shmctl(shmid, IPC_STAT, &status) != 0) {
        // Gone between the request and now (destroyed without the lock).
        ZPE_LOG_ERR("Fail to create the segment, errno: %s", zpe::errnoText().text);
    } else if (shmid >= 0 && !isTrustedSegment(status)) {
        logUntrustedSegment(status, false);
    } else if (shmid >= 0 && status.shm_segsz > kShmSizeCap) {
        ZPE_LOG_ERR("Fail to parse message");
    } else if (shmid >= 0) {
        const bool reusable = g_kept.shmid == shmid && (status.shm_perm.mode & SHM_DEST) == 0 &&
                              g_kept.attachment.size() == status.shm_segsz &&
                              (access == Access::kRead || g_kept.access == Access::kReadWrite);
        if (!reusable) {
            dropKeptSegment();
            if (!attachSegment(shmid, status.shm_segsz, access, g_kept.attachment)) {
                return nullptr;
            }
            g_kept.shmid = shmid;
            g_kept.access = access;
        }
        ShmInfo.shmid = shmid;
        // A segment beyond 4 GiB is recorded as 4 GiB less one: every bound taken from the
        // record then stays inside the segment.
        ShmInfo.size = static_cast<uint32_t>(
            std::min<size_t>(status.shm_segsz, std::numeric_limits<uint32_t>::max()));
        return &g_kept.attachment;
    }
    dropKeptSegment();
    return nullptr;
}

void dropKeptSegment() {
    g_kept.attachment.detach();
    g_kept.shmid = -1;
}

ShmAttachment& keptSegment() {
    return g_kept.attachment;
}

bool readDocument(const ShmAttachment& segment, std::string& ret_text, Json::Value& ret_root) {
    // The text is read only up to the segment's end: a segment written by anything else
    // than this library need not hold a NUL.
    const void* nul = std::memchr(segment.data(), '\0', segment.size());
    std::string text;
    Json::Value root(Json::objectValue);
    Json::Reader reader;
    bool parsed = false;
    if (nul != nullptr) {
        text.assign(segment.data(),
                    static_cast<size_t>(static_cast<const char*>(nul) - segment.data()));
        // Only an object may be asked for members: isMember throws on any other value.
        // The reader throws instead of failing on a text nested deeper than its limit
        // (1,000 levels): that text is as unparseable as any other that is not JSON.
        try {
            parsed =
                reader.parse(text.data(), text.data() + text.size(), root, true) && root.isObject();
        } catch (const Json::Exception&) {
            parsed = false;
        }
    }
    if (!parsed) {
        ZPE_LOG_ERR("Fail to parse message");
        return false;
    }
    ret_text.swap(text);
    ret_root.swap(root);
    return true;
}

ReallocResult ReallocShm(uint32_t newSize) {
    // Marking first takes the old segment off the key, so the request below makes a new one.
    if (ShmInfo.shmid != -1 && !markSegment(ShmInfo.shmid)) {
        return ReallocResult::kOldKept;
    }
    dropKeptSegment();
    ShmInfo.shmid = requestSegment(newSize, IPC_CREAT | IPC_EXCL | kShmMode);
    if (ShmInfo.shmid < 0) {
        return ReallocResult::kOldGone;
    }
    if (!attachSegment(ShmInfo.shmid, newSize, Access::kReadWrite, g_kept.attachment)) {
        return ReallocResult::kOldGone;
    }
    g_kept.shmid = ShmInfo.shmid;
    g_kept.access = Access::kReadWrite;
    ShmInfo.size = newSize;
    return ReallocResult::kReplaced;
}

void restoreSegment(const std::string& text, uint32_t size) {
    // A new segment that could not be attached still holds the key; the request below
    // would find it again instead of making one of the old size.
    if (ShmInfo.shmid != -1 && !markSegment(ShmInfo.shmid)) {
        return;
    }
    ShmInfo.shmid = requestSegment(size, IPC_CREAT | IPC_EXCL | kShmMode);
    ShmAttachment segment;
    if (ShmInfo.shmid < 0 || !attachSegment(ShmInfo.shmid, size, Access::kReadWrite, segment)) {
        return;
    }
    ShmInfo.size = size;
    // The text was read from a segment of this size, so it fits with its NUL.
    std::memcpy(segment.data(), text.c_str(), std::min<size_t>(text.size() + 1, size));
}

}  // namespace zpe::rule_reached
