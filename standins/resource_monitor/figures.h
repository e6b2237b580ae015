#ifndef ZANTO_RESOURCE_MONITOR_FIGURES_H
#define ZANTO_RESOURCE_MONITOR_FIGURES_H

// The figures of the resource-monitoring service: CPU load and block-device utilisation
// over the last sampling interval, load averages and memory use now, each read from /proc.

#include <json/json.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zpe::resource_monitor {

// Cumulative CPU time of all processors, in clock ticks, from the "cpu" line of /proc/stat.
// Guest time is already part of user and nice time there.
struct CpuTimes {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};
std::optional<CpuTimes> parseProcStat(std::string_view text);

// Percent of the interval between two samples: user (with nice), system, and other (hard
// and soft interrupts, time stolen by the hypervisor). Idle and I/O wait make up the rest.
// The shares are rounded so that the four add up to exactly 100; an empty interval gives 0.
struct CpuLoad {
    int user = 0, system = 0, other = 0;
};
CpuLoad cpuLoadBetween(const CpuTimes& before, const CpuTimes& after);

// The 1-, 5- and 15-minute load averages of /proc/loadavg times 100 ("0.52" gives 52).
struct LoadAverages {
    int one = 0, five = 0, fifteen = 0;
};
std::optional<LoadAverages> parseLoadavg(std::string_view text);

// Percent of memory in use, from MemTotal and MemAvailable of /proc/meminfo, rounded.
std::optional<int> parseMemoryUsage(std::string_view text);

// Milliseconds spent doing I/O ("io_ticks", the tenth figure after the name) of each block
// device of /proc/diskstats, by kernel name. The kernel keeps the figure in 32 bits.
std::map<std::string, uint32_t> parseDiskstats(std::string_view text);

// Percent of `elapsedMs` that a device was busy, from two io_ticks figures (a wrap of the
// 32-bit counter is taken into account), rounded and capped at 100.
int utilizationBetween(uint32_t before, uint32_t after, uint64_t elapsedMs);

// Keeps the last two samples of the interval figures and answers with the current ones.
// Before its first sample it compares against the boot: zero counters at time zero.
class FigureSampler {
  public:
    // Reads /proc/stat and /proc/diskstats and makes the interval since the previous
    // sample the current one, then reads /proc/loadavg and /proc/meminfo. False when
    // /proc/stat or /proc/diskstats cannot be read; the interval figures then stay.
    bool sample();

    // The "data" member of the reply as of the last sample: "System", "Memory" and
    // "SpaceIO". Reads no file. False, with a reason, when the last sample could not read
    // or parse /proc/loadavg or /proc/meminfo.
    bool currentFigures(Json::Value& ret_data, std::string& ret_reason) const;

  private:
    void sampleInstantFigures();

    CpuTimes _cpu;
    std::map<std::string, uint32_t> _ioTicks;
    uint64_t _sampledAtMs = 0;

    CpuLoad _cpuLoad;
    std::map<std::string, int> _utilization;
    LoadAverages _load;
    int _memoryUsage = 0;
    // Why the load averages or memory use are unknown; empty when both were read.
    std::string _instantFailure = "not sampled yet";
};

}  // namespace zpe::resource_monitor

#endif  // ZANTO_RESOURCE_MONITOR_FIGURES_H
