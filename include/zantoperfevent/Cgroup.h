#ifndef ZANTOPERFEVENT_CGROUP_H
#define ZANTOPERFEVENT_CGROUP_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include <zantoperfevent/export.h>

// Samples one control group: its CPU time, its anonymous memory and its task ids. On
// version 1 they come from cpuacct.usage, the "rss" of memory.stat and tasks, in the cpuacct
// and memory hierarchies under /sys/fs/cgroup; on version 2 from cpu.stat's usage_usec (in
// nanoseconds), the "anon" of memory.stat and cgroup.procs, below the unified mount. Each
// controller is read from the version that has it (docs/sampling.md). The first
// processCgroup sets a base; a later one turns the CPU time into a fraction over the
// interval since the first. Nothing here logs. One object is used by one thread at a time;
// different objects may sample in different threads.
class ZPE_EXPORT Cgroup {
  public:
    Cgroup();
    Cgroup(const Cgroup& other);

    // One sample of group `name` (a path below each hierarchy's root, '/' allowed; a group in
    // no hierarchy leaves every field but `_name` and `_startTime` as it was):
    // parseCpuAcct, parseMemory, parseTasks, in that order. Returns true, whatever they report.
    bool processCgroup(const std::string& name);
    // `_cpuUsage` from cpuacct.usage (cpu.stat); on a later sample also `_cpuFraction`.
    bool parseCpuAcct();
    // `_memory` from the first line of memory.stat that begins with "rss" (is "anon"); true
    // and nothing changed when there is none.
    bool parseMemory();
    // `_tasks` replaced by the lines of the tasks (cgroup.procs) file.
    bool parseTasks();
    // `_cpuFraction` from the CPU time `cpuUsage` (ns) at time `now`; 0 when no time passed.
    void countCpuFraction(timespec now, uint64_t cpuUsage);
    void clear();

    std::string _name;
    uint64_t _cpuUsage;    // nanoseconds
    int32_t _cpuFraction;  // thousandths of one processor; 0 until a second sample
    uint64_t _memory;      // bytes
    timespec _startTime;   // CLOCK_MONOTONIC at the first sample; zero: none taken
    bool _secondPass;      // for the owner's use; nothing here reads it
    std::vector<int32_t> _tasks;
};

#endif  // ZANTOPERFEVENT_CGROUP_H
