// The internal-health getter: a crash-dump count with its digest, and a file-system usage.

#include <zantoperfevent/ValueGetterQorInternal.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

void writeDumps(int count) {
    // Deletes everything under /volume1, so that dumps from a run with another count are not
    // counted again; /var/crash is not emptied.
    std::filesystem::remove_all("/volume1");
    std::filesystem::create_directories("/volume1");
    std::filesystem::create_directories("/var/crash");
    for (int i = 0; i < count; ++i) {
        std::ofstream("/volume1/@prog" + std::to_string(i) + ".core") << "core";
    }
}

void BM_CrashDumpCount(benchmark::State& state) {
    writeDumps(static_cast<int>(state.range(0)));
    ZANTO_PERF_EVENT::ValueGetterQorInternal getter(
        "", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CRASH_DUMP);
    // The dumps already exist here, so the timing covers listing and digesting them, not writing
    // them.
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
}
BENCHMARK(BM_CrashDumpCount)->Arg(0)->Arg(10)->Arg(1000);

// Takes no argument and prepares no files, since the getter reads the file system's figures for
// /tmp afresh at each call.
void BM_TmpUsage(benchmark::State& state) {
    ZANTO_PERF_EVENT::ValueGetterQorInternal getter(
        "", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TMP_USAGE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
}
BENCHMARK(BM_TmpUsage);

}  // namespace

BENCHMARK_MAIN();
