// The monitor's history on disk, beside its floor and its peer in the same run, at 20,
// 1,000 and 10,000 rules, 60 rounds each (the rounds of five minutes at 5 s):
//
// - rrdcached batched, as the monitor runs it: HistoryWriter hands each round's updates
//   in one BATCH to a daemon of its own (Debian's rrdcached, with its journal and a write
//   delay of 300 s), which writes them all out when it is stopped at the end. The CPU
//   counted is this process's (the round's hand-over and the writer's thread) and the
//   daemon's, its final writes included (getrusage of the reaped child);
// - the peer: librrd in this process, one update per file per round, as the monitor wrote
//   its history before;
// - the floor of writing each round: for every rule, an open of its file, a pwrite of the
//   header's parts that an update changes and one of the row that it adds, and a close;
// - a read of 24 hours of one rule at 1-minute steps (readHistory through rrdcached, as
//   the API and the tool do), beside `rrdtool fetch` of the same span as a whole process;
// - the bytes on disk per rule, with the default tiers at checks every 1, 5 and 60 s:
//   the file's size, the blocks it takes, and what the tiers say (historyFileBytes).
//
// The write benchmarks use small tiers, so that 10,000 databases fit in the private
// root's memory: an update's cost does not depend on the rows that a tier keeps, which
// librrd maps and never reads whole.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <time.h>

#define RRD_EXPORT_DEPRECATED
#include <rrd.h>
#include <rrd_format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "history_database.h"
#include "history_tiers.h"
#include "history_writer.h"
#include "round_figures.h"
#include "rrdcached.h"
#include "support/RuleModel.h"
#include "support/Spawn.h"

namespace {

using namespace zpe::monitor;
using namespace zpe::tools;

constexpr const char* kWriteTiers = "check:10m,1m:1h,15m:1d";
constexpr double kInterval = 5;
constexpr int kRounds = 60;

double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU of the children reaped so far.
double childrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void perRuleCounters(benchmark::State& state, int rules, double cpu) {
    const double updates = static_cast<double>(rules) * static_cast<double>(state.iterations());
    state.counters["rules"] = rules;
    state.counters["cpu_us_per_rule"] = cpu / updates * 1e6;
    state.counters["us_per_rule"] = benchmark::Counter(
        static_cast<double>(rules) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string benchDir(const std::string& name) {
    const std::string dir = std::string(kHistoryDir) + "-bench-" + name;
    std::system(("mkdir -p " + dir).c_str());
    return dir;
}

RoundFigures roundOf(int rules, double time) {
    RoundFigures round;
    round.intervalSeconds = kInterval;
    for (int i = 0; i < rules; ++i) {
        RuleFigures rule;
        zpe::test::changeRule(rule, [&](zpe::monitor::RuleDescription& r) {
            r.name = "3_service-" + std::to_string(i) + "_0_0";
        });
        rule.checked = true;
        rule.measurement.time = zpe::test::epochTime(time);
        rule.measurement.value = 10.0 + i % 50;
        rule.segmentState = i % 7 == 0;
        round.rules.push_back(std::move(rule));
    }
    return round;
}

// The databases of `rules` rules in their own folder, made once per count; the time of
// the next round.
double& nextRoundTime(int rules) {
    static std::map<int, double> times;
    return times[rules];
}

HistoryOptions writeOptions(int rules) {
    HistoryOptions options;
    options.dir = benchDir(std::to_string(rules));
    options.tiers = parseHistoryTiers(kWriteTiers, "tiers");
    return options;
}

void prepare(int rules) {
    double& time = nextRoundTime(rules);
    if (time == 0) {
        time = std::floor(wallNow()) - 365.0 * 86400;
        HistoryWriter writer(writeOptions(rules));
        writer.write(roundOf(rules, time));
        writer.drain(600);
        time += kInterval;
    }
}

void BM_RoundWritesRrdcached(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    prepare(rules);
    double& time = nextRoundTime(rules);
    const double ownBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double daemonBefore = childrenCpuSeconds();
    double handOver = 0;
    double making = 0;  // the bench's own time on making the rounds, not counted
    {
        HistoryWriter writer(writeOptions(rules));
        for (auto _ : state) {
            state.PauseTiming();
            const double makingStarted = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            RoundFigures round = roundOf(rules, time);
            time += kInterval;
            making += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - makingStarted;
            state.ResumeTiming();
            const double started = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            writer.write(round);
            handOver += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - started;
            writer.drain(600);
        }
        if (writer.failedWrites() != 0 || writer.figures().lostUpdates != 0) {
            state.SkipWithError("updates failed or were lost");
        }
    }  // the daemon writes everything out as it stops
    const double own = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - ownBefore - making;
    const double daemon = childrenCpuSeconds() - daemonBefore;
    perRuleCounters(state, rules, own + daemon);
    const double updates = static_cast<double>(rules) * static_cast<double>(state.iterations());
    state.counters["round_handover_us_per_rule"] = handOver / updates * 1e6;
    state.counters["writer_us_per_rule"] = own / updates * 1e6;
    state.counters["rrdcached_us_per_rule"] = daemon / updates * 1e6;
}
BENCHMARK(BM_RoundWritesRrdcached)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: librrd in this process, one update of each file per round.
void BM_RoundWritesLibrrd(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    prepare(rules);
    const std::string dir = writeOptions(rules).dir;
    std::vector<std::string> paths;
    for (const RuleFigures& rule : roundOf(rules, 0).rules) {
        paths.push_back(dir + "/" + rule.rule->historyFileName);
    }
    double& time = nextRoundTime(rules);
    const double before = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        char update[64];
        std::snprintf(update, sizeof update, "%.3f:12.5:0", time);
        const char* values[] = {update};
        for (const std::string& path : paths) {
            if (rrd_updatex_r(path.c_str(), nullptr, RRD_SKIP_PAST_UPDATES, 1, values) != 0) {
                state.SkipWithError(rrd_get_error());
                break;
            }
        }
        time += kInterval;
    }
    perRuleCounters(state, rules, cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - before);
}
BENCHMARK(BM_RoundWritesLibrrd)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same bytes as an update writes, with pwrite: the parts of the header after the
// definitions, and one row.
void BM_RoundWritesFloor(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    prepare(rules);
    const HistoryLayout layout =
        historyLayout(parseHistoryTiers(kWriteTiers, "tiers"), static_cast<long>(kInterval));
    const size_t archives = layout.archives.size();
    const size_t definitions =
        sizeof(stat_head_t) + 2 * sizeof(ds_def_t) + archives * sizeof(rra_def_t);
    const size_t live = sizeof(live_head_t) + 2 * sizeof(pdp_prep_t) +
                        2 * archives * sizeof(cdp_prep_t) + archives * sizeof(rra_ptr_t);
    const std::vector<char> header(live, 0);
    const std::vector<char> row(2 * sizeof(rrd_value_t), 0);
    const std::string dir = writeOptions(rules).dir;
    std::vector<std::string> paths;
    for (const RuleFigures& rule : roundOf(rules, 0).rules) {
        paths.push_back(dir + "/" + rule.rule->historyFileName);
    }
    // The floor writes into a copy of each file, never into the databases.
    for (const std::string& path : paths) {
        const std::string copy = path + ".floor";
        if (access(copy.c_str(), F_OK) != 0) {
            std::system(("cp " + path + " " + copy).c_str());
        }
    }
    size_t rowAt = 0;
    const double before = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        for (const std::string& path : paths) {
            const int fd = open((path + ".floor").c_str(), O_RDWR | O_CLOEXEC);
            const ssize_t a =
                pwrite(fd, header.data(), header.size(), static_cast<off_t>(definitions));
            const ssize_t b =
                pwrite(fd, row.data(), row.size(),
                       static_cast<off_t>(definitions + live + (rowAt % 120) * row.size()));
            close(fd);
            if (a < 0 || b < 0) {
                state.SkipWithError("pwrite failed");
            }
        }
        ++rowAt;
    }
    perRuleCounters(state, rules, cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - before);
    state.counters["bytes_per_rule"] = static_cast<double>(header.size() + row.size());
}
BENCHMARK(BM_RoundWritesFloor)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One rule checked every 5 s for the last 25 hours, with the default tiers.
// The time of the last check that dayRule's database holds.
double gDayEnd = 0;

const std::string& dayRule() {
    static const std::string rule = [] {
        HistoryOptions options;
        options.dir = benchDir("read");
        HistoryWriter writer(options);
        const double now = std::floor(wallNow());
        gDayEnd = now;
        for (double t = now - 25 * 3600; t <= now; t += kInterval) {
            RoundFigures round = roundOf(1, t);
            round.rules[0].measurement.value = std::fmod(t, 100);
            writer.write(round);
            writer.drain(60);
        }
        return roundOf(1, 0).rules[0].rule->name;
    }();
    return rule;
}

void BM_Read24Hours(benchmark::State& state) {
    const std::string& rule = dayRule();
    const std::string dir = benchDir("read");
    // The 24 hours up to the last whole minute written: a reader answers no step after the
    // last update.
    const double end = std::floor(gDayEnd / 60) * 60;
    size_t samples = 0;
    RrdcachedDaemon daemon(dir, 300);
    daemon.start(60);
    RrdcachedConnection rrdcached(daemon.socketPath(), 60);
    for (auto _ : state) {
        const std::optional<HistorySeries> series =
            readHistory(rrdcached, dir, rule, end - 86400, end, 60, 100000);
        samples = series ? series->samples.size() : 0;
        benchmark::DoNotOptimize(series);
    }
    state.counters["samples"] = static_cast<double>(samples);
    if (samples < 1440) {
        state.SkipWithError("fewer samples than 24 hours at 1-minute steps");
    }
}
BENCHMARK(BM_Read24Hours)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: `rrdtool fetch FILE AVERAGE -s START -e END -r 60`, a whole process.
void BM_Read24HoursRrdtoolFetch(benchmark::State& state) {
    const std::string path = benchDir("read") + "/" + historyFileName(dayRule());
    const long now = static_cast<long>(wallNow());
    const std::vector<std::string> argv = {
        "/usr/bin/rrdtool",  "fetch", path, "AVERAGE", "-s", std::to_string(now - 86400), "-e",
        std::to_string(now), "-r",    "60"};
    if (access(argv[0].c_str(), X_OK) != 0) {
        state.SkipWithError("no /usr/bin/rrdtool (Debian's rrdtool)");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = zpe::test::spawnQuietly(argv);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("rrdtool fetch failed");
            break;
        }
    }
}
BENCHMARK(BM_Read24HoursRrdtoolFetch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Creating one rule's database with the default tiers, and the bytes that it takes.
void BM_CreateDefaultTiers(benchmark::State& state) {
    const long step = state.range(0);
    const HistoryLayout layout =
        historyLayout(parseHistoryTiers(kDefaultHistoryTiers, "tiers"), step);
    const std::string path = benchDir("bytes") + "/" + std::to_string(step) + ".rrd";
    RrdcachedDaemon daemon(benchDir("bytes"), 300);
    daemon.start(60);
    RrdcachedConnection rrdcached(daemon.socketPath(), 60);
    for (auto _ : state) {
        createHistoryDatabase(rrdcached, path, layout, wallNow());
    }
    struct stat status {};
    stat(path.c_str(), &status);
    state.counters["check_s"] = static_cast<double>(step);
    state.counters["file_bytes"] = static_cast<double>(status.st_size);
    state.counters["disk_bytes"] = static_cast<double>(status.st_blocks) * 512;
    state.counters["tier_bytes"] = static_cast<double>(historyFileBytes(layout));
    if (static_cast<std::uint64_t>(status.st_size) != historyFileBytes(layout)) {
        state.SkipWithError("the file's size is not what the tiers say");
    }
}
BENCHMARK(BM_CreateDefaultTiers)
    ->Arg(1)
    ->Arg(5)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
