// The exported calls of the rule-reached state. The pieces they are built from (the
// segment, its record, the lock) are in shm_segment.cpp, the document this process keeps
// in reached_document.cpp. Each runs its body through the
// exception guard: JsonCpp and the standard library may throw, and a C caller cannot catch.
#include <zantoperfevent/rule_reached.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <zantoutil/exported_call.h>
#include <zantoutil/log.h>
#include "rule_reached/reached_document.h"
#include "rule_reached/shm_segment.h"

using namespace zpe::rule_reached;
using zpe::kSegmentKey;

namespace {

constexpr char kEmptyDocument[] = "{}";

// Finds an existing segment under the key that is too small for the creation request
// (an earlier process halved it and nobody destroyed it). Returns its identifier and size,
// or -1 when there is none that can hold the empty document.
int findSmallerSegment(size_t& ret_size) {
    const int shmid = shmget(kSegmentKey, 0, kShmMode);
    struct shmid_ds status {};
    if (shmid < 0 || shmctl(shmid, IPC_STAT, &status) != 0 ||
        status.shm_segsz < sizeof(kEmptyDocument)) {
        return -1;
    }
    ret_size = status.shm_segsz;
    return shmid;
}

// The size that a text of n bytes (without its NUL) calls for in a segment of s bytes: the
// doubled size while the text and its NUL do not fit, half the size when the text uses less
// than a quarter, otherwise s. Doubling repeats until the text fits, so that a long key
// added to a small segment needs one replacement only. 64-bit so that it cannot wrap.
uint64_t chooseSegmentSize(size_t n, uint32_t s) {
    uint64_t size = s == 0 ? 1 : s;
    if (n >= size) {
        do {
            size *= 2;
        } while (n >= size);
    } else if (n < (s >> 2)) {
        size = s >> 1;
    }
    return size;
}

// The document this process last read or wrote, checked against the segment's bytes by
// every call before it answers. Guarded by g_segmentMutex.
ReachedDocument g_document;

// Brings g_document up to the text in `segment`: unchanged when the bytes are the same,
// parsed afresh otherwise. False (logged) when the text does not parse.
bool readCurrentDocument(const ShmAttachment& segment) {
    return g_document.matches(segment) || g_document.load(segment);
}

// Answers whether `key` is a member of the document, under the shared lock. False on
// failure, which the failing step has logged; ret_reached is then not written.
bool queryReached(const char* key, bool& ret_reached) {
    AccessLock lock(false);
    if (!lock.acquire()) {
        return false;
    }
    const ShmAttachment* segment = openSegment(Access::kRead);
    if (segment == nullptr || !readCurrentDocument(*segment)) {
        return false;
    }
    ret_reached = g_document.contains(key);
    return true;
}

// Whether the segment shmid, found under the key, may be reset and used as it is. When it
// may not be trusted, root removes it and so may make its own (ret_replace); anyone else
// fails. A segment beyond the cap, which no call would read, is replaced as well.
bool judgeExistingSegment(int shmid, bool& ret_replace) {
    struct shmid_ds status {};
    if (shmctl(shmid, IPC_STAT, &status) != 0) {
        ZPE_LOG_ERR("Fail to create the segment, errno: %s", zpe::errnoText().text);
        return false;
    }
    if (!isTrustedSegment(status)) {
        if (geteuid() != 0) {
            logUntrustedSegment(status, false);
            return false;
        }
        if (!markSegment(shmid)) {
            return false;
        }
        logUntrustedSegment(status, true);
        ret_replace = true;
        return true;
    }
    ret_replace = status.shm_segsz > kShmSizeCap && markSegment(shmid);
    return true;
}

int allocShm() {
    // No exclusive-create flag: an existing trusted segment is opened and reset, whatever
    // it holds.
    int shmid = shmget(kSegmentKey, kShmInitialSize, IPC_CREAT | kShmMode);
    size_t size = kShmInitialSize;
    if (shmid < 0 && errno == EINVAL) {
        const int requestErrno = errno;
        shmid = findSmallerSegment(size);
        errno = requestErrno;
    }
    bool replace = false;
    if (shmid >= 0 && !judgeExistingSegment(shmid, replace)) {
        ShmInfo.shmid = -1;
        return -1;
    }
    if (replace) {
        // Exclusive: another user who makes a segment under the key in the meantime is
        // refused rather than adopted.
        size = kShmInitialSize;
        shmid = shmget(kSegmentKey, size, IPC_CREAT | IPC_EXCL | kShmMode);
    }
    ShmInfo.shmid = shmid;
    if (shmid < 0) {
        ZPE_LOG_ERR("Fail to create the segment, errno: %s", zpe::errnoText().text);
        return -1;
    }
    ShmAttachment segment;
    if (!attachSegment(shmid, size, Access::kReadWrite, segment)) {
        return -1;
    }
    std::memcpy(segment.data(), kEmptyDocument, sizeof(kEmptyDocument));
    if (!segment.detach()) {
        ZPE_LOG_ERR("Fail to detach the segment");
        return -1;
    }
    return 0;
}

int updateReached(const std::string& key, bool reached) {
    AccessLock lock(true);
    if (!lock.acquire()) {
        return -1;
    }
    const ShmAttachment* segment = openSegment(Access::kReadWrite);
    if (segment == nullptr || !readCurrentDocument(*segment)) {
        return -1;
    }
    // A mark that the document holds already changes no byte: the segment holds the very
    // text (readCurrentDocument compared it), and only the size choice is left to make.
    const bool unchanged = g_document.unchangedBy(key, reached);
    std::string text = unchanged ? std::string() : g_document.textWith(key, reached);
    const size_t textSize = unchanged ? g_document.text().size() : text.size();

    // Chosen on every update, also when nothing changed: a segment left large by removed
    // keys shrinks on the next update of any kind.
    const uint32_t oldSize = ShmInfo.size;
    const uint64_t newSize = chooseSegmentSize(textSize, oldSize);
    if (unchanged && newSize == oldSize) {
        return 0;
    }
    if (unchanged) {
        text = g_document.text();  // the new segment gets the whole text
    }
    if (newSize != oldSize) {
        // No segment beyond the cap is made: no call would read it.
        const ReallocResult result = newSize > kShmSizeCap
                                         ? ReallocResult::kOldKept
                                         : ReallocShm(static_cast<uint32_t>(newSize));
        if (result != ReallocResult::kReplaced) {
            ZPE_LOG_ERR("Fail to realloc shared memory");
            // This update's change is lost, but the state before it is not: the document
            // still holds the text that was in the old segment.
            if (result == ReallocResult::kOldGone) {
                restoreSegment(g_document.text(), oldSize);
            }
            return -1;
        }
    }
    // Fits: either n < s, or the new segment was chosen larger than n. Checked against the
    // attachment itself all the same, since a write past it would corrupt this process.
    ShmAttachment& target = keptSegment();
    if (text.size() >= target.size()) {
        ZPE_LOG_ERR("Fail to realloc shared memory");
        return -1;
    }
    std::memcpy(target.data(), text.c_str(), text.size() + 1);
    g_document.apply(key, reached, std::move(text));
    return 0;
}

}  // namespace

int ZANTOPerfEventAllocShm(void) {
    return zpe::guardExportedCall(__func__, -1, [] {
        const std::lock_guard<std::mutex> threads(g_segmentMutex);
        return allocShm();
    });
}

int ZANTOPerfEventDeallocShm(void) {
    return zpe::guardExportedCall(__func__, -1, [] {
        const std::lock_guard<std::mutex> threads(g_segmentMutex);
        // Detached at once, so that the segment goes as soon as no other process is
        // attached, not when this process next calls.
        dropKeptSegment();
        if (ShmInfo.shmid == -1) {
            return 0;
        }
        return markSegment(ShmInfo.shmid) ? 0 : -1;
    });
}

bool ZANTOPerfEventIsRuleReached(const char* key) {
    if (key == nullptr) {
        return false;
    }
    return zpe::guardExportedCall(__func__, false, [key] {
        const std::lock_guard<std::mutex> threads(g_segmentMutex);
        bool reached = false;
        return queryReached(key, reached) && reached;
    });
}

int ZANTOPerfEventRuleReachedQuery(const char* key, bool* ret_reached) {
    if (key == nullptr || ret_reached == nullptr) {
        return -1;
    }
    return zpe::guardExportedCall(__func__, -1, [key, ret_reached] {
        const std::lock_guard<std::mutex> threads(g_segmentMutex);
        bool reached = false;
        if (!queryReached(key, reached)) {
            return -1;
        }
        *ret_reached = reached;
        return 0;
    });
}

int ZANTOPerfEventRuleReachedUpdate(const char* key, bool reached) {
    if (key == nullptr) {
        return -1;
    }
    return zpe::guardExportedCall(__func__, -1, [key, reached] {
        const std::lock_guard<std::mutex> threads(g_segmentMutex);
        return updateReached(key, reached);
    });
}
