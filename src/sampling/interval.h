#ifndef ZPE_SAMPLING_INTERVAL_H
#define ZPE_SAMPLING_INTERVAL_H

// The clock of the samplers: a sample's interval runs on CLOCK_MONOTONIC from the first
// sample, which a zero time marks as not yet taken.

#include <stdint.h>
#include <time.h>

namespace zpe {

timespec monotonicNow();

inline bool isUnset(const timespec& time) {
    return time.tv_sec == 0 && time.tv_nsec == 0;
}

// `usedTimesThousand` (CPU time in nanoseconds, times 1000) over the nanoseconds from
// `start` to `now`: thousandths of one processor, the low 32 bits of the unsigned 64-bit
// quotient. 0 when no time has passed or the clock went back, which says nothing about the
// interval and must not divide by zero.
int32_t thousandthsOfAProcessor(uint64_t usedTimesThousand, const timespec& start,
                                const timespec& now);

}  // namespace zpe

#endif  // ZPE_SAMPLING_INTERVAL_H
