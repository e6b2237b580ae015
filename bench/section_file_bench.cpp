// The core library stand-in's section files and locks: one parse of a rule file, listing
// every rule of it (one enumeration, then each section read), and a lock round trip.

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include <zantoplatform/ztlib.h>
#include "core/core_testing.h"

namespace {

constexpr char kPath[] = "/tmp/section_file_bench.conf";
constexpr const char* kKeys[] = {"name",      "service",   "type",      "resource", "level",
                                 "threshold", "max_retry", "min_check", "enable",   "hash"};

// A rule file of n rules, written by hand: ten lines of a rule each.
void writeRuleFile(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        const std::string service = "service" + std::to_string(i);
        const std::string name = "1_" + service + "_2_3";
        text.append("[").append(name).append("]\n\tname=").append(name);
        text.append("\n\tservice=").append(service);
        text.append(
            "\n\ttype=1\n\tresource=2\n\tlevel=3\n\tthreshold=80\n\tmax_retry=3\n"
            "\tmin_check=60\n\tenable=1\n\thash=abcdef0123456789\n");
    }
    FILE* f = fopen(kPath, "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Past the cache's racy window, so that a parse of the file is reused.
    usleep(100 * 1000);
    ZTLIBCFileCacheDrop();
}

int enumerate(ZTLIBSZLIST** list) {
    return ZTLIBCFileEnumSection(kPath, list);
}

void BM_ParseOnce(benchmark::State& state) {
    writeRuleFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ZTLIBCFileCacheDrop();
        ZTLIBSZLIST* list = ZTLIBCSzListAlloc(512);
        benchmark::DoNotOptimize(enumerate(&list));
        ZTLIBCSzListFree(list);
    }
}

// What listing the rules does: enumerate, then read each section and its ten keys. The
// cache is dropped first, so the figure includes the one parse.
void BM_ListEveryRule(benchmark::State& state) {
    writeRuleFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ZTLIBCFileCacheDrop();
        ZTLIBSZLIST* list = ZTLIBCSzListAlloc(512);
        enumerate(&list);
        for (int i = 0; i < list->nItem; ++i) {
            ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
            ZTLIBCFileGetSection(kPath, ZTLIBCSzListGet(list, i), &hash);
            for (const char* key : kKeys) {
                benchmark::DoNotOptimize(ZTLIBCSzHashGetValue(hash, key));
            }
            ZTLIBCSzHashFree(hash);
        }
        ZTLIBCSzListFree(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SharedLockRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        int fd = -1;
        ZTLIBCFileLockTimeByFile("/tmp/section_file_bench.lock", 0, 5, &fd);
        ZTLIBCFileUnlockByFile(fd);
    }
}

}  // namespace

BENCHMARK(BM_ParseOnce)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListEveryRule)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedLockRoundTrip);
BENCHMARK_MAIN();
