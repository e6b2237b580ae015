// The service getter's disk-I/O resource for a service of 200 processes in one control
// group, on version 1 and on version 2 in the same run. GetValue pauses 3 s between its
// two samples; the CPU column is the work of the call, the pause left out (a sleeping thread
// uses none). Beside it, the floor: the same group's process list and each process's io
// file read raw, twice.
//
// The processes join one group of the cpuacct hierarchy and one of the unified hierarchy
// (/sys/fs/cgroup/unified on this hybrid host). The version-1 benchmarks run first; the
// version-2 ones then hide version 1 under a tmpfs over /sys/fs/cgroup and mount cgroup2
// there, a version-2-only host. Run it in the private root: tests/private_root.sh.
#include <zantoperfevent/ValueGetterService.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScratchMount.h"

namespace {

using namespace ZANTO_PERF_EVENT;
using zpe::test::ChildProcess;

constexpr int kProcesses = 200;
const std::string kGroup = "zpe-bench-service-" + std::to_string(getpid());

struct Service {
    std::vector<std::unique_ptr<ChildProcess>> children;
    bool ready = false;
    bool unifiedOnly = false;
};

Service& service() {
    static Service made = [] {
        Service s;
        const std::string v1 = "/sys/fs/cgroup/cpuacct/" + kGroup;
        const std::string v2 = "/sys/fs/cgroup/unified/" + kGroup;
        if (mkdir(v1.c_str(), 0755) != 0 || mkdir(v2.c_str(), 0755) != 0) {
            return s;
        }
        for (int i = 0; i < kProcesses; ++i) {
            s.children.push_back(std::make_unique<ChildProcess>([](const ChildProcess::Channel& c) {
                c.ready();
                execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
            }));
            s.children.back()->waitReady();
            for (const std::string& dir : {v1, v2}) {
                std::ofstream(dir + "/cgroup.procs") << s.children.back()->pid() << std::endl;
            }
        }
        zpe::test::writeTextFile("/usr/zanto/etc/zantoservice.d/benchio.cfg",
                                 "displayname=benchio\ncgroup=" + kGroup + "\n");
        sleep(1);  // until every exec has finished
        s.ready = true;
        return s;
    }();
    return made;
}

bool hideVersion1() {
    Service& s = service();
    if (!s.unifiedOnly) {
        s.unifiedOnly = mount("zpe-hide-v1", "/sys/fs/cgroup", "tmpfs", 0, "mode=0755") == 0 &&
                        mount("zpe-cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0;
    }
    return s.unifiedOnly;
}

void readRaw(const std::string& path, std::vector<char>& buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        benchmark::DoNotOptimize(got);
    }
    close(fd);
}

void diskIo(benchmark::State& state, bool unified) {
    if (!service().ready || (unified && !hideVersion1())) {
        state.SkipWithError("skipped: cannot make the control groups of the benchmark");
        return;
    }
    for (auto _ : state) {
        ValueGetterService getter("benchio", ZANTOPERFEVENT_RESOURCE_DISK_IO);
        benchmark::DoNotOptimize(getter.GetValue());
    }
    state.counters["processes"] = kProcesses;
}

void floorOf(benchmark::State& state, bool unified) {
    if (!service().ready || (unified && !hideVersion1())) {
        state.SkipWithError("skipped: cannot make the control groups of the benchmark");
        return;
    }
    const std::string list = unified ? "/sys/fs/cgroup/" + kGroup + "/cgroup.procs"
                                     : "/sys/fs/cgroup/cpuacct/" + kGroup + "/tasks";
    std::vector<char> buffer(size_t{1} << 16);
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            readRaw(list, buffer);
            for (const auto& child : service().children) {
                readRaw("/proc/" + std::to_string(child->pid()) + "/io", buffer);
            }
        }
    }
}

void BM_ServiceDiskIoV1(benchmark::State& state) {
    diskIo(state, false);
}
void BM_RawReadFloorV1(benchmark::State& state) {
    floorOf(state, false);
}
void BM_ServiceDiskIoV2(benchmark::State& state) {
    diskIo(state, true);
}
void BM_RawReadFloorV2(benchmark::State& state) {
    floorOf(state, true);
}
// Version 1 first: the version-2 benchmarks hide it for the rest of the run.
BENCHMARK(BM_ServiceDiskIoV1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadFloorV1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceDiskIoV2)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadFloorV2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    service();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The groups go once their processes have; version 1 must be visible again for that.
    Service& s = service();
    s.children.clear();
    if (s.unifiedOnly) {
        umount2("/sys/fs/cgroup", MNT_DETACH);
        umount2("/sys/fs/cgroup", MNT_DETACH);
    }
    for (const char* root : {"/sys/fs/cgroup/cpuacct/", "/sys/fs/cgroup/unified/"}) {
        for (int attempt = 0; attempt < 50 && rmdir((root + kGroup).c_str()) != 0; ++attempt) {
            usleep(20 * 1000);
        }
    }
    return 0;
}
