#ifndef ZPE_SAMPLING_SAMPLE_CGROUP_H
#define ZPE_SAMPLING_SAMPLE_CGROUP_H

// Parts of Cgroup::processCgroup, for an owner that needs one figure of a group: each reads
// only its own file, and sets `_name` and, on a group's first sample, `_startTime` as
// processCgroup does.

#include <zantoperfevent/Cgroup.h>

#include <string>

namespace zpe {

// The CPU time; on a later sample also the CPU fraction.
void sampleCgroupCpu(Cgroup& group, const std::string& name);
// The memory figure.
void sampleCgroupMemory(Cgroup& group, const std::string& name);
// The task list. `ret_listsProcesses` tells a list of process ids (version 2's
// cgroup.procs) from one of thread ids (version 1's tasks); false when nothing was read.
void sampleCgroupTasks(Cgroup& group, const std::string& name, bool& ret_listsProcesses);

}  // namespace zpe

#endif  // ZPE_SAMPLING_SAMPLE_CGROUP_H
