#ifndef ZPE_UTIL_CLOCK_H
#define ZPE_UTIL_CLOCK_H

// The clocks as seconds in a double: the monotonic one for durations and deadlines, the
// wall clock for times that leave the process (JSON, the exposition, the history).

#include <chrono>

namespace zpe {

// Seconds on the monotonic clock, from an arbitrary start: only differences mean anything.
inline double steadySeconds() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds since the epoch of a wall-clock time; to the microsecond, which a double holds
// exactly for the next centuries.
inline double epochSeconds(std::chrono::system_clock::time_point time) noexcept {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace zpe

#endif  // ZPE_UTIL_CLOCK_H
