// Costs of the process sampler:
// - one processPid of a process with many mappings (its smaps is long, its smaps_rollup
//   is not, but the kernel walks every mapping for it);
// - one sampling of 200 small processes as the service getter's I/O path takes it, a base
//   and a measuring pass without the pause between;
// - the floor for that: the stat, io and smaps_rollup files of the same processes read raw
//   with read(2) into one large buffer, without parsing; beside it the same with the whole
//   smaps, the floor of the fallback for kernels without smaps_rollup;
// - the peer: psutil's cpu_times, io_counters and memory_full_info (which reads
//   smaps_rollup) of the same processes.
#include <zantoperfevent/Process.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace {

using zpe::test::ChildProcess;

constexpr int kSmallProcesses = 200;
constexpr int kManyMappings = 10000;

// Small programs of their own (not copies of this one, whose heap they would share), that
// stay until the benchmark program ends.
std::vector<std::unique_ptr<ChildProcess>>& smallProcesses() {
    static std::vector<std::unique_ptr<ChildProcess>> children = [] {
        std::vector<std::unique_ptr<ChildProcess>> made;
        for (int i = 0; i < kSmallProcesses; ++i) {
            made.push_back(std::make_unique<ChildProcess>([](const ChildProcess::Channel& c) {
                c.ready();
                execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
            }));
            made.back()->waitReady();
        }
        sleep(1);  // until every exec has finished
        return made;
    }();
    return children;
}

// One process whose pages alternate between two protections, so that each is a mapping.
const ChildProcess& manyMappings() {
    static const ChildProcess child([](const ChildProcess::Channel& channel) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        auto* block = static_cast<char*>(mmap(nullptr, page * kManyMappings, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (block != MAP_FAILED) {
            for (int i = 0; i < kManyMappings; ++i) {
                block[page * i] = 1;
                if (i % 2 == 1) {
                    mprotect(block + page * i, page, PROT_READ);
                }
            }
        }
        channel.ready();
    });
    static const bool ready = (child.waitReady(), true);
    (void)ready;
    return child;
}

void BM_ProcessPidManyMappings(benchmark::State& state) {
    const pid_t pid = manyMappings().pid();
    for (auto _ : state) {
        Process process;
        process.processPid(pid);
        benchmark::DoNotOptimize(process._memory);
    }
}
BENCHMARK(BM_ProcessPidManyMappings)->Unit(benchmark::kMicrosecond);

void readRaw(pid_t pid, const char* file, std::vector<char>& buffer) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", pid, file);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        benchmark::DoNotOptimize(got);
    }
    close(fd);
}

// The floor of the above: its three files read raw.
void BM_RawReadFloorManyMappings(benchmark::State& state) {
    const pid_t pid = manyMappings().pid();
    std::vector<char> buffer(size_t{16} << 20);
    for (auto _ : state) {
        for (const char* file : {"stat", "smaps_rollup", "io"}) {
            readRaw(pid, file, buffer);
        }
    }
}
BENCHMARK(BM_RawReadFloorManyMappings)->Unit(benchmark::kMicrosecond);

void rawReadTwoPasses(benchmark::State& state, const char* memoryFile) {
    const auto& children = smallProcesses();
    std::vector<char> buffer(size_t{4} << 20);
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& child : children) {
                for (const char* file : {"stat", memoryFile, "io"}) {
                    readRaw(child->pid(), file, buffer);
                }
            }
        }
    }
}

void BM_RawReadFloorTwoPasses(benchmark::State& state) {
    rawReadTwoPasses(state, "smaps_rollup");
}
BENCHMARK(BM_RawReadFloorTwoPasses)->Unit(benchmark::kMillisecond);

void BM_RawReadFloorWholeSmapsTwoPasses(benchmark::State& state) {
    rawReadTwoPasses(state, "smaps");
}
BENCHMARK(BM_RawReadFloorWholeSmapsTwoPasses)->Unit(benchmark::kMillisecond);

void BM_SampleSmallProcessesTwoPasses(benchmark::State& state) {
    const auto& children = smallProcesses();
    for (auto _ : state) {
        std::vector<Process> processes(children.size());
        for (size_t i = 0; i < children.size(); ++i) {
            processes[i]._secondPass = false;
            processes[i].processPid(children[i]->pid());
        }
        for (size_t i = 0; i < children.size(); ++i) {
            processes[i]._secondPass = true;
            processes[i].processPid(children[i]->pid());
        }
        benchmark::DoNotOptimize(processes.data());
    }
    state.counters["processes"] = static_cast<double>(children.size());
}
BENCHMARK(BM_SampleSmallProcessesTwoPasses)->Unit(benchmark::kMillisecond);

// psutil times itself in a subprocess; its interpreter start is left out.
void BM_PsutilTwoPasses(benchmark::State& state) {
    std::string command = "/usr/bin/python3 " ZPE_BENCH_SOURCE_DIR "/sampling_psutil.py 1";
    for (const auto& child : smallProcesses()) {
        command += " " + std::to_string(child->pid());
    }
    for (auto _ : state) {
        FILE* out = popen(command.c_str(), "r");
        double seconds = -1.0;
        if (out == nullptr || fscanf(out, "%lf", &seconds) != 1) {
            state.SkipWithError("skipped: psutil (python3-psutil) is not installed or did not run");
        }
        if (out != nullptr) {
            pclose(out);
        }
        if (seconds < 0.0) {
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_PsutilTwoPasses)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The processes are made before any benchmark runs, so that none of them pays for the
// start of the others.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    manyMappings();
    smallProcesses();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
