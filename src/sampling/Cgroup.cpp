#include <zantoperfevent/Cgroup.h>

#include <algorithm>
#include <cstdio>

#include <zantoutil/read_file.h>
#include "sampling/cgroup_files.h"
#include "sampling/cgroup_layout.h"
#include "sampling/interval.h"
#include "sampling/sample_cgroup.h"

namespace {

using zpe::CgroupLayout;
using zpe::CgroupPlace;
using zpe::CgroupVersion;

// Paths are formatted into buffers of this size.
constexpr size_t kPathBytes = 4095;

// "<root>/<group>/<file>": on version 1 "/sys/fs/cgroup/cpuacct/<group>/cpuacct.usage" as
// ever, on version 2 the group below the unified mount. A group name too long for the buffer
// gives no path at all: a path cut short would name another file.
struct CgroupPath {
    CgroupPath(const std::string& root, const std::string& group, const char* file) {
        const int length =
            snprintf(text, sizeof(text), "%s/%s/%s", root.c_str(), group.c_str(), file);
        fits = length >= 0 && static_cast<size_t>(length) < sizeof(text);
    }
    char text[kPathBytes];
    bool fits;
};

// One thing the sampler reads, by the file of each version and the cap of its read.
struct CgroupFile {
    CgroupPlace CgroupLayout::*controller;
    const char* v1File;
    const char* v2File;
    size_t maxBytes;
};

constexpr CgroupFile kCpuTimeFile{&CgroupLayout::cpu, "cpuacct.usage", "cpu.stat",
                                  std::max(zpe::kCpuAcctUsageMaxBytes, zpe::kCpuStatMaxBytes)};
constexpr CgroupFile kMemoryStatFile{&CgroupLayout::memory, "memory.stat", "memory.stat",
                                     zpe::kMemoryStatMaxBytes};
// The processes come from where the CPU time does: the cpuacct hierarchy's thread ids, or
// the unified hierarchy's process ids.
constexpr CgroupFile kProcessesFile{&CgroupLayout::cpu, "tasks", "cgroup.procs",
                                    zpe::kTasksMaxBytes};

bool readAt(const CgroupPlace& place, const std::string& group, const CgroupFile& file,
            std::string& ret_content) {
    if (place.version == CgroupVersion::kNone) {
        return false;
    }
    const CgroupPath path(place.root, group,
                          place.version == CgroupVersion::kV1 ? file.v1File : file.v2File);
    return path.fits &&
           zpe::readFileBounded(path.text, file.maxBytes, zpe::OverCap::kFail, ret_content) == 0;
}

// Reads `file` of `group` where its controller lives. A read that fails may mean that the
// hierarchies changed since they were found (mounted, moved, unmounted): they are found
// again, and the read is tried once more if the controller has moved. A group that is in no
// hierarchy fails both times.
bool readCgroupFile(const std::string& group, const CgroupFile& file, CgroupVersion& ret_version,
                    std::string& ret_content) {
    const CgroupPlace cached = zpe::cachedCgroupLayout().*file.controller;
    if (readAt(cached, group, file, ret_content)) {
        ret_version = cached.version;
        return true;
    }
    const CgroupPlace found = zpe::redetectCgroupLayout().*file.controller;
    if (found == cached || !readAt(found, group, file, ret_content)) {
        return false;
    }
    ret_version = found.version;
    return true;
}

bool readTasks(Cgroup& group, CgroupVersion& ret_version) {
    std::string content;
    if (!readCgroupFile(group._name, kProcessesFile, ret_version, content)) {
        return false;
    }
    zpe::parseTasksIds(content, group._tasks);
    return true;
}

// One sample of `group` as processCgroup takes it, with only the steps that `step` takes.
template <typename Step>
void sampleWith(Cgroup& group, const std::string& name, Step&& step) {
    group._name = name;
    const timespec now = zpe::monotonicNow();
    step();
    if (zpe::isUnset(group._startTime)) {
        group._startTime = now;
    }
}

}  // namespace

namespace zpe {

void sampleCgroupCpu(Cgroup& group, const std::string& name) {
    sampleWith(group, name, [&group] { group.parseCpuAcct(); });
}

void sampleCgroupMemory(Cgroup& group, const std::string& name) {
    sampleWith(group, name, [&group] { group.parseMemory(); });
}

void sampleCgroupTasks(Cgroup& group, const std::string& name, bool& ret_listsProcesses) {
    CgroupVersion version = CgroupVersion::kNone;
    sampleWith(group, name, [&group, &version] { readTasks(group, version); });
    ret_listsProcesses = version == CgroupVersion::kV2;
}

}  // namespace zpe

Cgroup::Cgroup()
    : _cpuUsage(0), _cpuFraction(0), _memory(0), _startTime{0, 0}, _secondPass(false) {}

Cgroup::Cgroup(const Cgroup& other) = default;

bool Cgroup::processCgroup(const std::string& name) {
    sampleWith(*this, name, [this] {
        parseCpuAcct();
        parseMemory();
        parseTasks();
    });
    return true;
}

bool Cgroup::parseCpuAcct() {
    std::string content;
    CgroupVersion version = CgroupVersion::kNone;
    if (!readCgroupFile(_name, kCpuTimeFile, version, content)) {
        return false;
    }
    uint64_t usage = 0;
    const bool parsed = version == CgroupVersion::kV1 ? zpe::parseCpuAcctUsage(content, usage)
                                                      : zpe::parseCpuStatUsage(content, usage);
    if (!parsed) {
        return false;
    }
    if (!zpe::isUnset(_startTime)) {
        countCpuFraction(zpe::monotonicNow(), usage);
    }
    _cpuUsage = usage;
    return true;
}

bool Cgroup::parseMemory() {
    std::string content;
    CgroupVersion version = CgroupVersion::kNone;
    if (!readCgroupFile(_name, kMemoryStatFile, version, content)) {
        return false;
    }
    // A file without an "rss" ("anon") line is no failure; one whose line holds no number is.
    return (version == CgroupVersion::kV1 ? zpe::parseMemoryStatRss(content, _memory)
                                          : zpe::parseMemoryStatAnon(content, _memory)) != 0;
}

bool Cgroup::parseTasks() {
    CgroupVersion version = CgroupVersion::kNone;
    return readTasks(*this, version);
}

void Cgroup::countCpuFraction(timespec now, uint64_t cpuUsage) {
    const uint64_t used = cpuUsage - _cpuUsage;
    _cpuFraction = zpe::thousandthsOfAProcessor(used * 1000, _startTime, now);
}

void Cgroup::clear() {
    _name.clear();
    _cpuUsage = 0;
    _cpuFraction = 0;
    _memory = 0;
    _startTime = {0, 0};
    _secondPass = false;
    _tasks.clear();
}
