// The memory of `zantoperfevent metrics` at size: the tool run on 10,000 and 100,000
// enabled rules, its peak resident set beside the bytes of the exposition it prints (what
// the data needs) and beside a process that writes the same bytes (the floor of printing
// them). Run through the private root: tests/private_root.sh build/bench/metrics_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/Spawn.h"

namespace {

constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";
constexpr const char* kOutput = "/tmp/metrics_bench.prom";

// `rules` enabled rules, half on volumes and half on services, none of which exist: each
// has its series and its reason for having no value, as on an appliance whose objects are
// gone, and no measurement waits.
void writeRules(int rules) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    std::ofstream out(kRuleFile, std::ios::trunc);
    for (int i = 0; i < rules; ++i) {
        const bool volume = i % 2 == 0;
        const std::string service =
            volume ? "/volume" + std::to_string(i) : "svc" + std::to_string(i);
        const std::string name = std::string(volume ? "1_" : "3_") + service + "_0_0";
        out << "[" << name << "]\n\tname=" << name << "\n\tservice=" << service
            << "\n\ttype=" << (volume ? 1 : 3)
            << "\n\tresource=0\n\tlevel=0\n\tthreshold=50\n\tmax_retry=3\n\tmin_check=10\n"
               "\tenable=1\n\thash=\n";
    }
}

struct Run {
    long maxRssKb = 0;
    double seconds = 0;
    bool ok = false;
};

// Runs `argv` with its standard output in `output` (or /dev/null), and measures it.
Run runMeasured(const std::vector<std::string>& argv, const char* output) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = zpe::test::spawnQuietly(argv, output);
    if (pid > 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.maxRssKb = usage.ru_maxrss;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

long fileBytes(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void setCounters(benchmark::State& state, const Run& run, long bytes) {
    state.counters["rss_MB"] = static_cast<double>(run.maxRssKb) / 1024.0;
    state.counters["exposition_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetIterationTime(run.seconds);
}

void BM_MetricsCommand(benchmark::State& state) {
    writeRules(static_cast<int>(state.range(0)));
    Run run;
    for (auto _ : state) {
        run = runMeasured({ZPE_CLI_PATH, "metrics"}, kOutput);
        if (!run.ok) {
            state.SkipWithError("zantoperfevent metrics failed");
            return;
        }
        state.SetIterationTime(run.seconds);
    }
    setCounters(state, run, fileBytes(kOutput));
}

// The floor: a process that writes the same exposition out.
void BM_WriteTheSameBytes(benchmark::State& state) {
    writeRules(static_cast<int>(state.range(0)));
    if (!runMeasured({ZPE_CLI_PATH, "metrics"}, kOutput).ok) {
        state.SkipWithError("zantoperfevent metrics failed");
        return;
    }
    Run run;
    for (auto _ : state) {
        run = runMeasured({"/bin/cat", kOutput}, "/dev/null");
        state.SetIterationTime(run.seconds);
    }
    setCounters(state, run, fileBytes(kOutput));
}

BENCHMARK(BM_MetricsCommand)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTheSameBytes)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
