#ifndef ZPE_TOOLS_SEGMENT_H
#define ZPE_TOOLS_SEGMENT_H

// The shared rule-reached segment as the tool sets it up. The library's creation call
// resets an existing segment's state to "{}", so the tool first finds out whether the
// segment is there and usable, and whether a failure is only a busy lock.

#include <string>

#include <zantoutil/fixed_paths.h>

namespace zpe::tools {

enum class SegmentSetup {
    Existing,  // a usable segment was there; its state is kept
    Created,   // there was none; it was created holding "{}"
    Reset,     // one was there that this process cannot use; it was reset to "{}"
    Busy,      // one is there, but another process holds its lock: left as it is
};

// Whether a segment holds the key (marked segments no longer do).
bool segmentExists();
// Whether this process can read the segment's state: a query, which never writes.
bool segmentReadable();

// Whether another process holds the segment's lock file so that this one cannot lock it
// now. The lock lies in /tmp, where any user may open it and hold it: a failure while it
// is held is a busy state, never a reason to reset the segment. `ret_holders` gets the
// holders as the kernel lists them ("pid 1234"), or stays empty.
bool accessLockBusy(std::string& ret_holders);
// "the rule-reached state is busy: another process (pid 1234) holds
// /tmp/zantoperfevent_shm_access.lock", for a busy lock.
std::string accessLockBusyText(const std::string& holders);

// Why a call on the segment failed, in words that say what to do: a busy lock (with its
// holders), a segment that this user may not write ("permission denied on the rule-reached
// segment (key 6690, owned by uid 0): run as root"); empty when no cause is found.
std::string segmentFailureReason();
// `fallback`, followed by ": " and segmentFailureReason() when there is one.
std::string segmentFailureText(const std::string& fallback);

// Makes a usable segment: keeps a usable one, creates a missing one, leaves one whose lock
// is busy, and resets one that cannot be used only when `resetUnusable` is true. Throws
// Failure otherwise.
SegmentSetup setUpSegment(bool resetUnusable);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_SEGMENT_H
