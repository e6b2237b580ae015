#ifndef ZPE_CLI_SEGMENT_H
#define ZPE_CLI_SEGMENT_H

// The shared rule-reached segment as the tool sets it up. The library's creation call
// resets an existing segment's state to "{}", so the tool first finds out whether the
// segment is there and usable.

namespace zpe_cli {

inline constexpr int kSegmentKey = 6690;

enum class SegmentSetup {
    Existing,  // a usable segment was there; its state is kept
    Created,   // there was none; it was created holding "{}"
    Reset,     // one was there that this process cannot use; it was reset to "{}"
};

// Whether a segment holds the key (marked segments no longer do).
bool segmentExists();
// Whether this process can read and write the segment: clears a key that no rule uses,
// which changes no member.
bool segmentUsable();
// Makes a usable segment: keeps a usable one, creates a missing one, and resets one that
// cannot be used only when `resetUnusable` is true. Throws Failure otherwise.
SegmentSetup setUpSegment(bool resetUnusable);

}  // namespace zpe_cli

#endif  // ZPE_CLI_SEGMENT_H
