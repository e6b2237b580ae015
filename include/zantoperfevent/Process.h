#ifndef ZANTOPERFEVENT_PROCESS_H
#define ZANTOPERFEVENT_PROCESS_H

#include <stdint.h>
#include <time.h>

#include <string>

#include <zantoperfevent/export.h>

// Samples one Linux process through /proc/PID/stat, smaps_rollup (or smaps) and io. The first
// processPid sets a base; a later one on the same object turns the CPU time into a fraction and the
// byte totals into rates per second, over the interval since the first sample. One object serves
// one base-then-measure pair; clear() makes it new again. Nothing here logs, and no operation
// reports more than its result: a step that cannot read its file leaves the fields it would set
// unchanged (a process that has ended, a file that may not be read). One object is used by one
// thread at a time; different objects may sample on different threads. An object keeps no
// pointer of the caller's; copies are independent.
class ZPE_EXPORT Process {
  public:
    // Nanoseconds per clock tick, set while the library loads.
    static uint64_t JIFF_TO_NSEC;

    Process();
    Process(const Process& other);

    // One sample of process `pid`: parseStat, parseSmaps, parseIO, in that order; the
    // interval starts at the first sample. Returns true, whatever the steps report.
    bool processPid(int pid);
    // Name and user plus system CPU ticks from /proc/PID/stat; a name cut by the kernel
    // (15 characters) is replaced by the executable's file name. False, with nothing
    // changed, when the file cannot be read or holds no complete record.
    bool parseStat();
    // `_memory`, in bytes: the "Pss:" of /proc/PID/smaps_rollup, or where that file is
    // missing (kernels before 4.14) the sum of the "Pss:" lines of /proc/PID/smaps.
    bool parseSmaps();
    // read_bytes and write_bytes of /proc/PID/io: totals on the first sample, rates per
    // second on a later one.
    bool parseIO();
    // `_cpuFraction` from the CPU ticks `cpuTicks` at time `now`, against `_cpuTime` and
    // `_startTime`; 0 when no time has passed.
    void countCpuFraction(timespec now, uint64_t cpuTicks);
    // `_readBytes`, `_writeBytes` as rates per whole second since `_startTime` (0 s counts
    // as 1) from the totals of this sample.
    void countIORate(timespec now, uint64_t readBytes, uint64_t writeBytes);
    void clear();

    // Stores in `ret_name` the file name of the first argument of /proc/PID/cmdline, up to
    // and including its first space if one comes before the argument ends. Returns false,
    // with `ret_name` unchanged, when the command line is empty or cannot be read.
    static bool getWebapiDisplayName(int pid, std::string& ret_name);

    int32_t _pid;
    std::string _name;
    int32_t _cpuFraction;  // thousandths of one processor; 0 until a second sample
    uint64_t _cpuTime;     // clock ticks
    uint64_t _memory;      // bytes
    uint64_t _readBytes;   // bytes in total after the first sample, per second afterwards
    uint64_t _writeBytes;  // likewise
    timespec _startTime;   // CLOCK_MONOTONIC at the first sample; zero: none taken
    bool _secondPass;      // for the owner's use; nothing here reads it
};

#endif  // ZANTOPERFEVENT_PROCESS_H
