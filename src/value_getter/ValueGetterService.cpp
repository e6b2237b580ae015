#include <zantoperfevent/Cgroup.h>
#include <zantoperfevent/Process.h>
#include <zantoperfevent/ValueGetterService.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <zantoclient/platform_owners.h>
#include <zantoplatform/ztlib.h>
#include <zantoutil/read_file.h>
#include "sampling/proc_files.h"
#include "sampling/sample_cgroup.h"
#include "sampling/sample_process.h"

namespace ZANTO_PERF_EVENT {
namespace {

constexpr int kListInitialSize = 1024;
constexpr unsigned kPauseSeconds = 3;

// The pause between the two samples. nanosleep rather than sleep, which may use SIGALRM and
// so is not safe beside other threads (the monitor measures its rules on several); a
// signal ends the pause early, as it ends sleep's.
void pauseSeconds(unsigned seconds) {
    const timespec pause{static_cast<time_t>(seconds), 0};
    nanosleep(&pause, nullptr);
}
constexpr double kBytesToMebibytes = 9.5367431640625e-07;  // 2^-20

// The process (thread group) that task `id` belongs to. A version-1 tasks file lists thread
// ids, and /proc/TID/io and stat give the totals of the whole process for each of them.
bool threadGroupOf(int32_t id, int32_t& ret_tgid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", id);
    std::string status;
    return zpe::readFileBounded(path, zpe::kStatusPrefixBytes, zpe::OverCap::kKeepPrefix, status) ==
               0 &&
           zpe::parseStatusTgid(status, ret_tgid);
}

// Each process of `group` once, in the order of its first task; tasks that have ended are
// left out. A list of process ids (version 2) needs no lookup of each id's process.
void appendProcessesOf(const Cgroup& group, bool listsProcesses, std::vector<int32_t>& processes) {
    const size_t first = processes.size();
    for (const int32_t task : group._tasks) {
        int32_t tgid = task;
        if (!listsProcesses && !threadGroupOf(task, tgid)) {
            continue;
        }
        bool seen = false;
        for (size_t i = first; i < processes.size() && !seen; ++i) {
            seen = processes[i] == tgid;
        }
        if (!seen) {
            processes.push_back(tgid);
        }
    }
}

// Each resource reads only the files that its figure comes from: memory the groups'
// memory.stat, CPU their CPU time twice, I/O their process lists and then each process's io
// file twice.

double measureMemory(const std::vector<std::string>& names) {
    double bytes = 0.0;
    for (const std::string& name : names) {
        Cgroup group;
        zpe::sampleCgroupMemory(group, name);
        bytes += static_cast<double>(group._memory);
    }
    return bytes * kBytesToMebibytes;
}

double measureCpu(const std::vector<std::string>& names) {
    std::vector<Cgroup> groups(names.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        zpe::sampleCgroupCpu(groups[i], names[i]);
    }
    pauseSeconds(kPauseSeconds);
    double thousandths = 0.0;
    for (Cgroup& group : groups) {
        group._secondPass = true;
        zpe::sampleCgroupCpu(group, group._name);
        thousandths += static_cast<double>(group._cpuFraction);
    }
    return thousandths / static_cast<double>(ValueGetterService::_numProcs) / 10.0;
}

double measureIo(const std::vector<std::string>& names) {
    // A process counts once for every listing of a group that holds it, however many of its
    // threads the group lists.
    std::vector<int32_t> ids;
    for (const std::string& name : names) {
        Cgroup group;
        bool listsProcesses = false;
        zpe::sampleCgroupTasks(group, name, listsProcesses);
        appendProcessesOf(group, listsProcesses, ids);
    }
    std::vector<Process> processes(ids.size());
    std::vector<bool> sampled(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        sampled[i] = zpe::sampleProcessIo(processes[i], ids[i]);
    }
    pauseSeconds(kPauseSeconds);
    // Summed in 64 bits: services move more than 2 GiB/s. A process whose io file could not
    // be read in one of the two passes has ended (or was not there yet): its fields hold
    // totals or nothing, no rate, so it counts nothing.
    uint64_t readRate = 0;
    uint64_t writeRate = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        processes[i]._secondPass = true;
        if (zpe::sampleProcessIo(processes[i], ids[i]) && sampled[i]) {
            readRate += processes[i]._readBytes;
            writeRate += processes[i]._writeBytes;
        }
    }
    return static_cast<double>(std::max(readRate, writeRate)) * kBytesToMebibytes;
}

}  // namespace

int ValueGetterService::_numProcs = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));

ValueGetterService::ValueGetterService(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type)
    : ValueGetter(std::move(name), type) {
    zpe::SzListOwner list(ZTLIBCSzListAlloc(kListInitialSize));
    if (list.get() == nullptr ||
        ZTLIBServicecfgInfoGet(_name.c_str(), ZTLIB_SERVICECFG_ENTRY_CGROUPS, zpe::outPtr(list)) <
            0) {
        return;
    }
    _known = true;
    const ZTLIBSZLIST* groups = list.get();
    for (int i = 0; groups != nullptr && i < groups->nItem; ++i) {
        const char* item = ZTLIBCSzListGet(groups, i);
        if (item != nullptr) {
            _cgroups.emplace_back(item);
        }
    }
}

ValueGetterService::~ValueGetterService() = default;

double ValueGetterService::GetValue() {
    const bool measured = _type == ZANTOPERFEVENT_RESOURCE_CPU ||
                          _type == ZANTOPERFEVENT_RESOURCE_MEMORY ||
                          _type == ZANTOPERFEVENT_RESOURCE_DISK_IO;
    // An unknown service has no value; reporting it as idle would hide the failure.
    if (!_known || !measured) {
        return -1.0;
    }
    switch (_type) {
        case ZANTOPERFEVENT_RESOURCE_MEMORY:
            return measureMemory(_cgroups);
        case ZANTOPERFEVENT_RESOURCE_CPU:
            return measureCpu(_cgroups);
        default:
            return measureIo(_cgroups);
    }
}

}  // namespace ZANTO_PERF_EVENT
