// The LUN getter within its one-second window (a scan of the shared snapshot) and the
// renewal of that snapshot (one read of the statistics source).

#include <zantoperfevent/ValueGetterLun.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <zantoplatform/iscsi.h>
#include "fault/fault.h"

namespace {

constexpr const char* kStatsPath = "/var/lib/zanto/iscsi/iscsitop.stats";

std::string lunName(int i) {
    return "lun-" + std::to_string(i);
}

void writeStats(int luns) {
    std::filesystem::create_directories(std::filesystem::path(kStatsPath).parent_path());
    std::ofstream out(kStatsPath, std::ios::trunc);
    for (int i = 0; i < luns; ++i) {
        out << lunName(i) << "\tiqn.2026-01.zanto:target-" << i << '\t' << i * 1000 << '\t'
            << i * 2000 << '\t' << i << '\t' << i * 2 << '\n';
    }
}

// The last LUN of the source: the scan's worst case.
void BM_LunGetValueFromSnapshot(benchmark::State& state) {
    const int luns = static_cast<int>(state.range(0));
    writeStats(luns);
    // Let the previous case's snapshot grow stale, so that this case scans its own source.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ZPlatFaultReset();
    ZANTO_PERF_EVENT::ValueGetterLun getter(
        lunName(luns - 1), ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR);
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
    state.counters["source_calls"] = ZPlatCallCount("GetZantoiscsitopInfoStructs");
}
BENCHMARK(BM_LunGetValueFromSnapshot)->Arg(16)->Arg(256)->Arg(4096);

void BM_IscsiStatsRead(benchmark::State& state) {
    writeStats(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int count = 0;
        ZANTO_ISCSITOP_INFO* records = GetZantoiscsitopInfoStructs(&count);
        benchmark::DoNotOptimize(records);
        free(records);
    }
}
BENCHMARK(BM_IscsiStatsRead)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
