#include <zantoperfevent/Cgroup.h>

#include <cstdio>

#include <zantoutil/read_file.h>
#include "sampling/cgroup_files.h"
#include "sampling/interval.h"

namespace {

// Paths are formatted into buffers of this size.
constexpr size_t kPathBytes = 4095;

// "/sys/fs/cgroup/<hierarchy>/<group>/<file>". A group name too long for the buffer gives
// no path at all: a path cut short would name another file.
struct CgroupPath {
    CgroupPath(const char* hierarchy, const std::string& group, const char* file) {
        const int length =
            snprintf(text, sizeof(text), "/sys/fs/cgroup/%s/%s/%s", hierarchy, group.c_str(), file);
        fits = length >= 0 && static_cast<size_t>(length) < sizeof(text);
    }
    char text[kPathBytes];
    bool fits;
};

bool readCgroupFile(const char* hierarchy, const std::string& group, const char* file,
                    size_t maxBytes, std::string& ret_content) {
    const CgroupPath path(hierarchy, group, file);
    return path.fits &&
           zpe::readFileBounded(path.text, maxBytes, zpe::OverCap::kFail, ret_content) == 0;
}

}  // namespace

Cgroup::Cgroup()
    : _cpuUsage(0), _cpuFraction(0), _memory(0), _startTime{0, 0}, _secondPass(false) {}

Cgroup::Cgroup(const Cgroup& other) = default;

bool Cgroup::processCgroup(const std::string& name) {
    _name = name;
    const timespec now = zpe::monotonicNow();
    parseCpuAcct();
    parseMemory();
    parseTasks();
    if (zpe::isUnset(_startTime)) {
        _startTime = now;
    }
    return true;
}

bool Cgroup::parseCpuAcct() {
    std::string content;
    uint64_t usage = 0;
    if (!readCgroupFile("cpuacct", _name, "cpuacct.usage", zpe::kCpuAcctUsageMaxBytes, content) ||
        !zpe::parseCpuAcctUsage(content, usage)) {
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
    if (!readCgroupFile("memory", _name, "memory.stat", zpe::kMemoryStatMaxBytes, content)) {
        return false;
    }
    // A file without an "rss" line is no failure; one whose "rss" line holds no number is.
    return zpe::parseMemoryStatRss(content, _memory) != 0;
}

bool Cgroup::parseTasks() {
    std::string content;
    if (!readCgroupFile("cpuacct", _name, "tasks", zpe::kTasksMaxBytes, content)) {
        return false;
    }
    zpe::parseTasksIds(content, _tasks);
    return true;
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
