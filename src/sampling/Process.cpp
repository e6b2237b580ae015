#include <zantoperfevent/Process.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <zantoutil/read_file.h>
#include "sampling/interval.h"
#include "sampling/proc_files.h"
#include "sampling/sample_process.h"

namespace {

// Paths are formatted into buffers of this size.
constexpr size_t kPathBytes = 4095;
// The kernel cuts command names to 15 characters; a name that long may have been cut.
constexpr size_t kCutCommandNameLength = 15;

uint64_t nanosecondsPerTick() noexcept {
    // sysconf never fails for the clock-tick rate on Linux; the guard keeps a broken value
    // from dividing by zero while the library loads.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return 1000000000ULL / static_cast<uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
}

// "/proc/<pid>/<file>"; always fits.
struct ProcPath {
    ProcPath(int pid, const char* file) { snprintf(text, sizeof(text), "/proc/%d/%s", pid, file); }
    char text[kPathBytes];
};

}  // namespace

uint64_t Process::JIFF_TO_NSEC = nanosecondsPerTick();

namespace zpe {

bool sampleProcess(Process& process, int pid) {
    process._pid = pid;
    const timespec now = monotonicNow();
    process.parseStat();
    process.parseSmaps();
    const bool ioRead = process.parseIO();
    if (isUnset(process._startTime)) {
        process._startTime = now;
    }
    return ioRead;
}

bool sampleProcessIo(Process& process, int pid) {
    process._pid = pid;
    const timespec now = monotonicNow();
    const bool ioRead = process.parseIO();
    if (isUnset(process._startTime)) {
        process._startTime = now;
    }
    return ioRead;
}

}  // namespace zpe

Process::Process()
    : _pid(0),
      _cpuFraction(0),
      _cpuTime(0),
      _memory(0),
      _readBytes(0),
      _writeBytes(0),
      _startTime{0, 0},
      _secondPass(false) {}

Process::Process(const Process& other) = default;

bool Process::processPid(int pid) {
    zpe::sampleProcess(*this, pid);
    return true;
}

bool Process::parseStat() {
    std::string content;
    if (zpe::readFileBounded(ProcPath(_pid, "stat").text, zpe::kStatMaxBytes, zpe::OverCap::kFail,
                             content) != 0) {
        return false;
    }
    zpe::StatRecord record{};
    if (!zpe::parseStatRecord(content, record)) {
        return false;
    }
    if (!zpe::isUnset(_startTime)) {
        countCpuFraction(zpe::monotonicNow(), record.cpuTicks);
    }
    _cpuTime = record.cpuTicks;
    _name.assign(record.name);
    if (_name.size() >= kCutCommandNameLength) {
        char target[kPathBytes];
        const ssize_t length = readlink(ProcPath(_pid, "exe").text, target, sizeof(target));
        if (length >= 1) {
            _name.assign(
                zpe::lastPathComponent(std::string_view(target, static_cast<size_t>(length))));
            if (_name == "zantoscgi") {
                getWebapiDisplayName(_pid, _name);
            }
        }
    }
    return true;
}

bool Process::parseSmaps() {
    // smaps_rollup (kernel 4.14 and later) holds the kernel's own total of every mapping's
    // Pss, exact to the byte before it is shown in kB; summing smaps' lines instead loses up
    // to 1 kB per mapping to rounding, and costs a read of about 1.2 kB per mapping.
    std::string rollup;
    const int rollupError =
        zpe::readFileBounded(ProcPath(_pid, "smaps_rollup").text, zpe::kSmapsRollupMaxBytes,
                             zpe::OverCap::kFail, rollup);
    if (rollupError == 0) {
        _memory = zpe::parseSmapsPssKilobytes(rollup) << 10;
        return true;
    }
    if (rollupError != ENOENT) {
        return false;
    }
    // No rollup on this kernel: the Pss lines sum piece by piece, so that a process with many
    // mappings needs no buffer of its whole smaps.
    uint64_t kilobytes = 0;
    if (!zpe::readVirtualFileInLinePieces(ProcPath(_pid, "smaps").text,
                                          [&kilobytes](std::string_view piece) {
                                              kilobytes += zpe::parseSmapsPssKilobytes(piece);
                                          })) {
        return false;
    }
    _memory = kilobytes << 10;
    return true;
}

bool Process::parseIO() {
    std::string content;
    if (zpe::readFileBounded(ProcPath(_pid, "io").text, zpe::kIoMaxBytes, zpe::OverCap::kFail,
                             content) != 0) {
        return false;
    }
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
    zpe::parseIoBytes(content, readBytes, writeBytes);
    if (zpe::isUnset(_startTime)) {
        _readBytes = readBytes;
        _writeBytes = writeBytes;
    } else {
        countIORate(zpe::monotonicNow(), readBytes, writeBytes);
    }
    return true;
}

void Process::countCpuFraction(timespec now, uint64_t cpuTicks) {
    const uint64_t ticks = cpuTicks - _cpuTime;
    _cpuFraction = zpe::thousandthsOfAProcessor(ticks * (JIFF_TO_NSEC * 1000), _startTime, now);
}

void Process::countIORate(timespec now, uint64_t readBytes, uint64_t writeBytes) {
    // Whole seconds only: the nanosecond parts play no part.
    int64_t seconds = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(_startTime.tv_sec);
    if (seconds == 0) {
        seconds = 1;
    }
    _readBytes = (readBytes - _readBytes) / static_cast<uint64_t>(seconds);
    _writeBytes = (writeBytes - _writeBytes) / static_cast<uint64_t>(seconds);
}

void Process::clear() {
    _pid = 0;
    _name.clear();
    _cpuFraction = 0;
    _cpuTime = 0;
    _memory = 0;
    _readBytes = 0;
    _writeBytes = 0;
    _startTime = {0, 0};
    _secondPass = false;
}

bool Process::getWebapiDisplayName(int pid, std::string& ret_name) {
    // Only the first argument matters, and it never exceeds the cap, so a longer command
    // line is read in part.
    std::string content;
    if (zpe::readFileBounded(ProcPath(pid, "cmdline").text, zpe::kCmdlineMaxBytes,
                             zpe::OverCap::kKeepPrefix, content) != 0 ||
        content.empty()) {
        return false;
    }
    ret_name.assign(zpe::lastPathComponent(zpe::parseCmdlineFirstWord(content)));
    return true;
}
