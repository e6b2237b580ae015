/*
 * Turns the text of four /proc files into percentages and keeps the state needed to measure change
 * between two readings. The parsers and the arithmetic are free functions without state, while
 * FigureSampler holds the counters and the results. Its sample() subtracts the stored counters
 * from the new ones, replaces them, then refreshes load averages and memory use. currentFigures()
 * only turns the stored results into JSON, so it needs an earlier sample(). Nothing here locks, so
 * calls on one sampler must not overlap between threads.
 */
#include "figures.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <vector>

#include <zantoutil/read_file.h>
#include <zantoutil/text.h>

namespace zpe::resource_monitor {

namespace {

// Bounds of the files read: far above what any of them holds on a large machine. A longer
// file is read in part: the line parsers drop a last line that the bound cut.
constexpr size_t kStatCap = size_t{64} * 1024;  // only the first line is needed
constexpr size_t kLoadavgCap = size_t{4} * 1024;
constexpr size_t kMeminfoCap = size_t{64} * 1024;
constexpr size_t kDiskstatsCap = size_t{4} * 1024 * 1024;

// The start of the /proc file at `path`, at most `cap` bytes of it.
bool readProcFile(const char* path, size_t cap, std::string& ret_text) {
    return zpe::readFileBounded(path, cap, zpe::OverCap::kKeepPrefix, ret_text) == 0;
}

// Takes one word off the front of `text`, so successive calls walk along a line: "cpu  12 7" gives
// "cpu" and leaves "  12 7". An empty result means that the line is used up. A newline is no
// separator here.
std::string_view nextToken(std::string_view& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) {
        end = text.size();
    }
    const std::string_view token = text.substr(start, end - start);
    text.remove_prefix(end);
    return token;
}

std::optional<uint64_t> parseUnsigned(std::string_view token) {
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token has to be digits: "12kB", "-1", an empty token and a number beyond 64 bits
    // are all refused.
    if (ec != std::errc() || ptr != token.data() + token.size() || token.empty()) {
        return std::nullopt;
    }
    return value;
}

// The complete lines of `text`: a last line cut by the read bound is dropped.
std::string_view wholeLines(std::string_view text) {
    // Without any newline rfind gives npos, and adding 1 wraps it to 0, so the result is empty.
    return text.substr(0, text.rfind('\n') + 1);
}

// A load average as the kernel prints it, "12.34", times 100.
std::optional<int> parseHundredths(std::string_view token) {
    const size_t dot = token.find('.');
    const std::optional<uint64_t> whole = parseUnsigned(token.substr(0, dot));
    // This bound keeps the result within an int: 20000000 * 100 + 99 is still below 2^31.
    if (!whole || *whole > 20000000) {
        return std::nullopt;
    }
    uint64_t fraction = 0;
    if (dot != std::string_view::npos) {
        std::string digits(token.substr(dot + 1, 2));
        // Pads a short fraction, so "0.5" counts as 50 and not 5. Digits past the second are cut
        // off, not rounded.
        digits.resize(2, '0');
        const std::optional<uint64_t> parsed = parseUnsigned(digits);
        if (!parsed) {
            return std::nullopt;
        }
        fraction = *parsed;
    }
    return static_cast<int>(*whole * 100 + fraction);
}

// This clock starts at boot and also counts time spent suspended, which suits the zero time that a
// new sampler starts from. Setting the wall clock does not move it.
uint64_t boottimeMs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// A figure that went down gives 0 here; plain unsigned subtraction would wrap to a huge number.
uint64_t since(uint64_t before, uint64_t after) {
    return after > before ? after - before : 0;
}

}  // namespace

std::optional<CpuTimes> parseProcStat(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (nextToken(line) != "cpu") {
        return std::nullopt;
    }
    // Older kernels stop after softirq or steal; missing trailing fields read as 0.
    std::array<uint64_t, 8> values{};
    size_t count = 0;
    for (; count < values.size(); ++count) {
        const std::string_view token = nextToken(line);
        if (token.empty()) {
            break;
        }
        const std::optional<uint64_t> value = parseUnsigned(token);
        if (!value) {
            return std::nullopt;
        }
        values[count] = *value;
    }
    // User, nice, system and idle are the least that makes a usable line.
    if (count < 4) {
        return std::nullopt;
    }
    CpuTimes t;
    t.user = values[0];
    t.nice = values[1];
    t.system = values[2];
    t.idle = values[3];
    t.iowait = values[4];
    t.irq = values[5];
    t.softirq = values[6];
    t.steal = values[7];
    return t;
}

CpuLoad cpuLoadBetween(const CpuTimes& before, const CpuTimes& after) {
    // A processor taken offline takes its counters with it, so a figure may go down.
    const std::array<uint64_t, 4> shares{
        since(before.user + before.nice, after.user + after.nice),
        since(before.system, after.system),
        since(before.irq + before.softirq + before.steal, after.irq + after.softirq + after.steal),
        since(before.idle + before.iowait, after.idle + after.iowait),
    };
    uint64_t total = 0;
    for (const uint64_t s : shares) {
        total += s;
    }
    if (total == 0) {
        return CpuLoad{};
    }
    // Largest remainder: each share gets its whole percents, and the percents left go to
    // the largest fractions, so the figures never add up to more than 100.
    std::array<int, 4> percent{};
    std::array<uint64_t, 4> remainder{};
    int given = 0;
    for (size_t i = 0; i < shares.size(); ++i) {
        percent[i] = static_cast<int>(shares[i] * 100 / total);
        remainder[i] = shares[i] * 100 % total;
        given += percent[i];
    }
    // Shares 1, 1, 1, 0 of a total of 3 give 33, 33, 33, 0, and the one percent left goes to the
    // first of the equal remainders: 34, 33, 33, 0. Clearing a remainder once used keeps a share
    // from being raised twice. Idle takes part although it is not returned, since the rounding
    // needs all four shares.
    for (; given < 100; ++given) {
        const size_t largest = static_cast<size_t>(
            std::max_element(remainder.begin(), remainder.end()) - remainder.begin());
        ++percent[largest];
        remainder[largest] = 0;
    }
    return CpuLoad{percent[0], percent[1], percent[2]};
}

std::optional<LoadAverages> parseLoadavg(std::string_view text) {
    // Each call consumes a token, so these three statements must stay in this order.
    const std::optional<int> one = parseHundredths(nextToken(text));
    const std::optional<int> five = parseHundredths(nextToken(text));
    const std::optional<int> fifteen = parseHundredths(nextToken(text));
    if (!one || !five || !fifteen) {
        return std::nullopt;
    }
    return LoadAverages{*one, *five, *fifteen};
}

std::optional<int> parseMemoryUsage(std::string_view text) {
    std::optional<uint64_t> total, available;
    zpe::forEachLine(wholeLines(text), [&](std::string_view line) {
        const std::string_view key = nextToken(line);
        if (key == "MemTotal:") {
            total = parseUnsigned(nextToken(line));
        } else if (key == "MemAvailable:") {
            available = parseUnsigned(nextToken(line));
        }
    });
    if (!total || !available || *total == 0) {
        return std::nullopt;
    }
    const uint64_t used = since(*available, *total);
    // Adding half the total rounds to nearest: with 8000 in total and 3000 available, (500000 +
    // 4000) / 8000 gives 63.
    return static_cast<int>((used * 100 + *total / 2) / *total);
}

std::map<std::string, uint32_t> parseDiskstats(std::string_view text) {
    std::map<std::string, uint32_t> ticks;
    zpe::forEachLine(wholeLines(text), [&](std::string_view line) {
        nextToken(line);  // major
        nextToken(line);  // minor
        const std::string_view name = nextToken(line);
        std::optional<uint64_t> ioTicks;
        // Each pass overwrites the figure, so the tenth remains. A line with fewer or unreadable
        // figures is left out, and the other devices are still read.
        for (int field = 1; field <= 10; ++field) {
            ioTicks = parseUnsigned(nextToken(line));
            if (!ioTicks) {
                return;
            }
        }
        if (!name.empty()) {
            ticks[std::string(name)] = static_cast<uint32_t>(*ioTicks);
        }
    });
    return ticks;
}

int utilizationBetween(uint32_t before, uint32_t after, uint64_t elapsedMs) {
    if (elapsedMs == 0) {
        return 0;
    }
    // From 4294967290 to 10 the counter advanced by 16, not backwards.
    const uint64_t busy = static_cast<uint32_t>(after - before);  // modulo 2^32
    const uint64_t percent = (busy * 100 + elapsedMs / 2) / elapsedMs;
    // The counter and the clock are not read at the same instant, so the quotient can come out
    // slightly above 100.
    return static_cast<int>(std::min<uint64_t>(percent, 100));
}

bool FigureSampler::sample() {
    std::string stat, diskstats;
    if (!readProcFile("/proc/stat", kStatCap, stat) ||
        !readProcFile("/proc/diskstats", kDiskstatsCap, diskstats)) {
        return false;
    }
    const std::optional<CpuTimes> cpu = parseProcStat(stat);
    if (!cpu) {
        return false;
    }
    const uint64_t now = boottimeMs();
    const uint64_t elapsed = since(_sampledAtMs, now);
    std::map<std::string, uint32_t> ioTicks = parseDiskstats(diskstats);

    // Every check that can return false lies above this line. A failed call thus leaves the old
    // counters and time in place, and the next good sample covers the longer interval.
    _cpuLoad = cpuLoadBetween(_cpu, *cpu);
    // Devices that have gone must not linger with their last figure.
    _utilization.clear();
    for (const auto& [device, ticks] : ioTicks) {
        // A device that appeared during the interval was idle before it existed.
        const auto before = _ioTicks.find(device);
        _utilization[device] =
            utilizationBetween(before == _ioTicks.end() ? 0 : before->second, ticks, elapsed);
    }
    _cpu = *cpu;
    _ioTicks.swap(ioTicks);
    _sampledAtMs = now;
    // A failure in here does not change the return value; it shows in currentFigures().
    sampleInstantFigures();
    return true;
}

void FigureSampler::sampleInstantFigures() {
    std::string loadavgText, meminfoText;
    if (!readProcFile("/proc/loadavg", kLoadavgCap, loadavgText)) {
        _instantFailure = "cannot read /proc/loadavg";
        return;
    }
    if (!readProcFile("/proc/meminfo", kMeminfoCap, meminfoText)) {
        _instantFailure = "cannot read /proc/meminfo";
        return;
    }
    const std::optional<LoadAverages> load = parseLoadavg(loadavgText);
    const std::optional<int> memory = parseMemoryUsage(meminfoText);
    if (!load || !memory) {
        _instantFailure = load ? "cannot parse /proc/meminfo" : "cannot parse /proc/loadavg";
        return;
    }
    // Both are stored only when both parsed. After a failure the old values remain, but the
    // recorded reason keeps them from being reported.
    _load = *load;
    _memoryUsage = *memory;
    _instantFailure.clear();
}

bool FigureSampler::currentFigures(Json::Value& ret_data, std::string& ret_reason) const {
    if (!_instantFailure.empty()) {
        ret_reason = _instantFailure;
        return false;
    }
    Json::Value data(Json::objectValue);
    Json::Value system(Json::objectValue);
    system["user_load"] = _cpuLoad.user;
    system["system_load"] = _cpuLoad.system;
    system["other_load"] = _cpuLoad.other;
    system["1min_load"] = _load.one;
    system["5min_load"] = _load.five;
    system["15min_load"] = _load.fifteen;
    // Appending to a member that is still null makes it an array, so "System" and "Memory" are
    // arrays of one record.
    data["System"].append(system);

    Json::Value memoryRecord(Json::objectValue);
    memoryRecord["real_usage"] = _memoryUsage;
    data["Memory"].append(memoryRecord);

    // Set to an array explicitly, so that a machine without devices reports [] and not null.
    Json::Value& spaceIo = data["SpaceIO"] = Json::Value(Json::arrayValue);
    for (const auto& [device, utilization] : _utilization) {
        Json::Value entry(Json::objectValue);
        entry["device"] = device;
        entry["utilization"] = utilization;
        spaceIo.append(entry);
    }
    ret_data.swap(data);
    return true;
}

}  // namespace zpe::resource_monitor
