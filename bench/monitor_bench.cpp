// The reference monitor: the cost of the policy per check, and the wall time of one
// `zantoperfevent monitor --once` round with many service rules, whose 3-second
// measurements overlap on the monitor's threads (one round stays near 3 s however many
// service rules there are), beside its floor: a round of one rule that needs no pause.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "policy.h"

extern char** environ;

namespace {

void BM_PolicyCheck(benchmark::State& state) {
    zpe::cli::RulePolicy policy(80.0, 3, 0);
    double now = 0.0;
    double value = 0.0;
    for (auto _ : state) {
        value = value > 100.0 ? 0.0 : value + 7.0;
        benchmark::DoNotOptimize(policy.check(value, now));
        now += 1.0;
    }
}
BENCHMARK(BM_PolicyCheck);

int runTool(const std::vector<std::string>& args) {
    std::vector<std::string> text = {ZPE_CLI_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(text.size() + 1);
    for (std::string& arg : text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times `monitor --once` rounds over the rules stored, then destroys the state they marked.
void timeMonitorRounds(benchmark::State& state) {
    for (auto _ : state) {
        if (runTool({"monitor", "--once"}) != 0) {
            state.SkipWithError("monitor --once failed");
            break;
        }
    }
    runTool({"reached", "destroy"});
}

// The floor of a round: one rule that is read at once (the root file system's use), so
// that the time is the tool's own start, the store's read and the segment's marks.
void BM_MonitorOnceFloor(benchmark::State& state) {
    for (const char* dir : {"/usr/zanto", "/usr/zanto/etc"}) {
        mkdir(dir, 0755);
    }
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    if (runTool({"rules", "add", "--type", "internal", "--resource", "root", "--threshold",
                 "100"}) != 0) {
        state.SkipWithError("cannot add the rule");
        return;
    }
    timeMonitorRounds(state);
}
BENCHMARK(BM_MonitorOnceFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// N service CPU rules, each of a service with a control group of its own (the groups need
// not exist: the measurement still takes its 3 seconds).
void BM_MonitorOnceServiceRules(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    for (const char* dir : {"/usr/zanto", "/usr/zanto/etc", "/usr/zanto/etc/zantoservice.d"}) {
        mkdir(dir, 0755);
    }
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    for (int i = 0; i < rules; ++i) {
        const std::string service = "bench-" + std::to_string(i);
        std::ofstream("/usr/zanto/etc/zantoservice.d/" + service + ".cfg")
            << "cgroup=bench/" << service << "\n";
        if (runTool({"rules", "add", "--type", "service", "--service", service, "--resource", "cpu",
                     "--threshold", "50"}) != 0) {
            state.SkipWithError("cannot add the rules");
            return;
        }
    }
    timeMonitorRounds(state);
}
BENCHMARK(BM_MonitorOnceServiceRules)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
