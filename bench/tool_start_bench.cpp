// What a one-shot command of the tool costs as a whole process: CPU (user + system) and
// peak resident set of `zantoperfevent --version` and `zantoperfevent value system cpu`,
// beside the same commands run by the monitor's program, which links every library of the
// monitor (the HTTP listener and client, the journal, the history's databases) as the tool
// did before the monitor became a program of its own, and beside /bin/true, the floor of
// starting a process. The resource-monitoring service answers `value`.
// Run through the private root: tests/private_root.sh build/bench/tool_start_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/ResourceMonitorDaemon.h"
#include "support/Spawn.h"

namespace {

struct Cost {
    double cpuSeconds = 0;
    long maxRssKb = 0;
    bool ok = false;
};

Cost runOnce(const std::vector<std::string>& argv) {
    Cost cost;
    const pid_t pid = zpe::test::spawnQuietly(argv);
    if (pid <= 0) {
        return cost;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return cost;
    }
    const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    cost.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    cost.maxRssKb = usage.ru_maxrss;
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

// Runs `argv` once per iteration and reports its CPU per run and its peak RSS as counters;
// the iteration's time is its CPU, so that the table reads as CPU per command.
void measureCommand(benchmark::State& state, const std::vector<std::string>& argv) {
    double cpu = 0;
    long rss = 0;
    for (auto _ : state) {
        const Cost cost = runOnce(argv);
        if (!cost.ok) {
            state.SkipWithError(("failed: " + argv[0]).c_str());
            return;
        }
        cpu += cost.cpuSeconds;
        rss = std::max(rss, cost.maxRssKb);
        state.SetIterationTime(cost.cpuSeconds);
    }
    state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

std::vector<std::string> withArgs(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
}

void BM_Floor_BinTrue(benchmark::State& state) {
    measureCommand(state, {"/bin/true"});
}

void BM_Tool_Version(benchmark::State& state) {
    measureCommand(state, withArgs(ZPE_CLI_PATH, {"--version"}));
}

void BM_MonitorProgram_Version(benchmark::State& state) {
    measureCommand(state, withArgs(ZPE_MONITOR_PROGRAM_PATH, {"--version"}));
}

// `value system cpu` of `program`, with the resource-monitoring service answering.
void measureValueCommand(benchmark::State& state, const char* program) {
    zpe::test::ResourceMonitorDaemon daemon;
    if (!daemon.ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    measureCommand(state, withArgs(program, {"value", "system", "cpu"}));
}

void BM_Tool_ValueSystemCpu(benchmark::State& state) {
    measureValueCommand(state, ZPE_CLI_PATH);
}

void BM_MonitorProgram_ValueSystemCpu(benchmark::State& state) {
    measureValueCommand(state, ZPE_MONITOR_PROGRAM_PATH);
}

BENCHMARK(BM_Floor_BinTrue)->UseManualTime()->Iterations(50);
BENCHMARK(BM_Tool_Version)->UseManualTime()->Iterations(50);
BENCHMARK(BM_MonitorProgram_Version)->UseManualTime()->Iterations(50);
BENCHMARK(BM_Tool_ValueSystemCpu)->UseManualTime()->Iterations(50);
BENCHMARK(BM_MonitorProgram_ValueSystemCpu)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
