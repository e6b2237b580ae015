#ifndef ZPE_SAMPLING_SAMPLE_PROCESS_H
#define ZPE_SAMPLING_SAMPLE_PROCESS_H

#include <zantoperfevent/Process.h>

namespace zpe {

// Takes one sample of process `pid` as Process::processPid does, and returns whether its io
// file was read, so that an owner can leave out a process that has ended.
bool sampleProcess(Process& process, int pid);

// CLOCK_MONOTONIC now.
timespec monotonicNow();

// A clock value of both parts zero marks "no sample taken yet".
inline bool isUnset(const timespec& time) {
    return time.tv_sec == 0 && time.tv_nsec == 0;
}

// Nanoseconds from `start` to `now`, signed 64-bit and wrapping.
int64_t elapsedNanoseconds(const timespec& start, const timespec& now);

}  // namespace zpe

#endif  // ZPE_SAMPLING_SAMPLE_PROCESS_H
