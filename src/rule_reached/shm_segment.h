#ifndef ZPE_RULE_REACHED_SHM_SEGMENT_H
#define ZPE_RULE_REACHED_SHM_SEGMENT_H

// The System V segment that holds the rule-reached document, this process's record of it,
// and the lock file whose lock orders every access to the segment's content. Internal to
// the library: the exported calls in rule_reached_ctrl.cpp are built from these pieces.

#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <json/json.h>

#include <zantoutil/fixed_paths.h>

namespace zpe::rule_reached {

constexpr int kShmMode = 0644;
constexpr uint32_t kShmInitialSize = 64;
constexpr int kLockWaitLimit = 5;
// The largest segment that a call reads. A segment beyond it counts as unparseable: the
// document of every rule of a large appliance takes a few MiB, and reading a larger one
// would make every query copy and parse it whole.
constexpr size_t kShmSizeCap = size_t{64} << 20;

// Which segment this process uses and how large it takes it to be. Every opening for a
// call overwrites both from the segment that the key resolves to, so a record made stale
// by another process's replacement is mended by the next call. Guarded by
// g_segmentMutex, like everything below that a call keeps.
struct ShmInfoRecord {
    int32_t shmid;
    uint32_t size;
};
extern ShmInfoRecord ShmInfo;

// Held by every exported call of the rule-reached state for its whole length. The threads
// of a process share the record, the kept attachment and the last document; and a flock
// belongs to an open file, so two threads of one process must not lock at the same time,
// or one's release would drop the other's lock.
extern std::mutex g_segmentMutex;

// One attachment of a segment, detached when the guard goes.
class ShmAttachment {
  public:
    ShmAttachment() = default;
    ShmAttachment(char* data, size_t size) noexcept : _data(data), _size(size) {}
    ~ShmAttachment() { detach(); }
    ShmAttachment(ShmAttachment&& other) noexcept;
    ShmAttachment& operator=(ShmAttachment&& other) noexcept;
    ShmAttachment(const ShmAttachment&) = delete;
    ShmAttachment& operator=(const ShmAttachment&) = delete;

    char* data() const { return _data; }
    // The segment's size in bytes: no access reaches beyond it.
    size_t size() const { return _size; }

    // Detaches now. Returns false when the system refused; nothing is attached afterwards.
    bool detach() noexcept;

  private:
    char* _data = nullptr;
    size_t _size = 0;
};

// Takes the shared or exclusive lock of the lock file through the core library, which
// opens the file, waits at most kLockWaitLimit seconds and gives the descriptor in *fd.
// Logs the core library's failing call and returns false on failure.
bool ShmAccessLockCtrl(int* fd, bool exclusive);

// The lock of one accessing call, released when the guard goes (nothing to release after
// a failed acquire). A failed acquire adds the caller's line naming the descriptor's
// address.
//
// The lock file's descriptor is kept open from one call to the next, while the path still
// names the file it was opened on: a call then costs two flocks and an lstat instead of
// the core library's open, fstat and close as well. The kept descriptor is only tried
// without waiting; when the lock is held elsewhere, the path names another file now, or
// the process is a child that inherited the descriptor (and would share its flock with
// the parent), it is closed and the core library's call takes the lock, with its wait
// limit, and opens the file afresh. Call with g_segmentMutex held.
class AccessLock {
  public:
    explicit AccessLock(bool exclusive) noexcept : _exclusive(exclusive) {}
    ~AccessLock();
    AccessLock(const AccessLock&) = delete;
    AccessLock& operator=(const AccessLock&) = delete;

    bool acquire();

  private:
    bool _held = false;
    bool _exclusive;
};

enum class Access { kRead, kReadWrite };

// Attaches the segment shmid of `size` bytes, read-only for kRead. Logs "Fail to attach
// the segment to data space" and returns false on failure.
bool attachSegment(int shmid, size_t size, Access access, ShmAttachment& ret_attachment);

// Marks the segment shmid for destruction. Logs "Fail to mark the segment to be destroyed"
// and returns false on failure.
bool markSegment(int shmid);

// Whether the content of the segment with this status may be believed: its owner and its
// creator are root or this process's effective uid, and neither its group nor others may
// write it. Anyone else could have forged the state in it, or go on changing it.
bool isTrustedSegment(const struct shmid_ds& status);

// Logs "Fail to trust the segment (owner uid U, creator uid C, mode M)", or, once it is
// removed, "Removed an untrusted segment (...)" with the same figures.
void logUntrustedSegment(const struct shmid_ds& status, bool removed);

// Opens the segment that the key resolves to, whichever process made it, learning its
// size from the segment itself; records its identifier and size in ShmInfo. kRead attaches
// read-only, so that a process allowed only to read the segment can query it. Refuses,
// without attaching, a segment that is not trusted ("Fail to trust the segment") or is
// larger than kShmSizeCap ("Fail to parse message"). Returns the attachment, or null.
//
// The attachment is kept for the next call, which reuses it while the key still resolves
// to the same segment, of the same size, not marked for destruction, attached with the
// access it needs (a segment's identifier is not reused while anyone is attached). Any
// other outcome detaches it, so that a segment destroyed by another process is neither
// served nor kept alive. Call with the lock held.
ShmAttachment* openSegment(Access access);

// Detaches the kept attachment, if any.
void dropKeptSegment();

// Copies the NUL-terminated text at the start of the segment into ret_text and parses it
// into ret_root. Logs "Fail to parse message" and returns false when the segment holds no
// NUL, the text is not JSON (nested beyond the reader's depth limit included), or the
// document is not an object.
bool readDocument(const ShmAttachment& segment, std::string& ret_text, Json::Value& ret_root);

enum class ReallocResult {
    kReplaced,  // the attachment is now that of a new segment of the new size
    kOldKept,   // the old segment could not be marked; it and the attachment are unchanged
    kOldGone,   // the old segment is marked and detached; no usable segment holds the text
};

// Replaces the recorded segment, kept attached by openSegment, by a new empty one of
// newSize bytes under the key, which this process creates itself (never adopting one that
// another made in between), and keeps that attached instead. Call with the exclusive lock
// held.
ReallocResult ReallocShm(uint32_t newSize);

// The kept attachment after ReallocShm answered kReplaced.
ShmAttachment& keptSegment();

// After ReallocShm lost the old segment: puts `text` back, in a new segment of `size`
// bytes under the key, and records it. Logs the failing call if that fails too.
void restoreSegment(const std::string& text, uint32_t size);

}  // namespace zpe::rule_reached

#endif  // ZPE_RULE_REACHED_SHM_SEGMENT_H
