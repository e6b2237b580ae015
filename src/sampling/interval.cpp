#include "sampling/interval.h"

namespace zpe {

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int32_t thousandthsOfAProcessor(uint64_t usedTimesThousand, const timespec& start,
                                const timespec& now) {
    // Unsigned arithmetic, so that absurd clock values wrap instead of overflowing; the
    // elapsed time is then read as signed.
    const uint64_t nowNs =
        static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
    const uint64_t startNs =
        static_cast<uint64_t>(start.tv_sec) * 1000000000ULL + static_cast<uint64_t>(start.tv_nsec);
    const auto elapsed = static_cast<int64_t>(nowNs - startNs);
    if (elapsed <= 0) {
        return 0;
    }
    return static_cast<int32_t>(
        static_cast<uint32_t>(usedTimesThousand / static_cast<uint64_t>(elapsed)));
}

}  // namespace zpe
