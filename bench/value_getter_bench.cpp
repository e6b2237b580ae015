// GetValue round trips to the real resource-monitoring service over the local request
// channel: one connection, one request and one reply per call.

#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <zantoperfevent/ValueGetterSystem.h>
#include <zantoperfevent/ValueGetterVolume.h>

#include "support/ResourceMonitorDaemon.h"

namespace {

using namespace ZANTO_PERF_EVENT;

zpe::test::ResourceMonitorDaemon& daemon() {
    static zpe::test::ResourceMonitorDaemon d;
    return d;
}

void BM_SystemGetValue(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    ValueGetterSystem getter("", static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
}
BENCHMARK(BM_SystemGetValue)->Arg(ZANTOPERFEVENT_RESOURCE_CPU)->Arg(ZANTOPERFEVENT_RESOURCE_MEMORY);

// A volume mounted from the device of the machine's root file system.
void BM_VolumeGetValue(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    std::ifstream mounts("/proc/1/mounts");
    std::string line, source, target;
    while (std::getline(mounts, line)) {
        std::istringstream(line) >> source >> target;
        if (target == "/") {
            break;
        }
    }
    mkdir("/volume1", 0755);
    if (mount(source.c_str(), "/volume1", "tmpfs", 0, "size=64k") != 0) {
        state.SkipWithError("cannot mount /volume1");
        return;
    }
    ValueGetterVolume getter("/volume1", ZANTOPERFEVENT_RESOURCE_CPU);
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
    umount2("/volume1", MNT_DETACH);
}
BENCHMARK(BM_VolumeGetValue);

}  // namespace

BENCHMARK_MAIN();
