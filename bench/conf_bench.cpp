// The rule store over stores of 100, 1,000 and 10,000 rules, beside one parse of the same
// file by the core library stand-in. "Cold" runs drop the stand-in's parse cache first, so
// that each listing includes exactly one parse of the file, as after any change to it.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <zantoperfevent/conf.h>

#include <zantoplatform/ztlib.h>
#include "core/core_testing.h"

namespace {

constexpr const char* kConfPath = "/usr/zanto/etc/zantoperfevent.conf";

// Writes a store of `count` rules in the store's own format (adding them one by one would
// rewrite the file `count` times).
void writeStore(int count) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    std::ofstream out(kConfPath, std::ios::trunc);
    for (int i = 0; i < count; ++i) {
        const std::string name = "1_bench-service-" + std::to_string(i) + "_2_3";
        out << "[" << name << "]\n"
            << "\tname=" << name << "\n\tservice=bench-service-" << i << "\n\ttype=1\n"
            << "\tresource=2\n\tlevel=3\n\tthreshold=80\n\tmax_retry=3\n\tmin_check=60\n"
            << "\tenable=1\n\thash=0123456789abcdef0123456789abcdef\n";
    }
    out.close();
    // The stand-in does not trust a parse made within 50 ms of the file's last change (the
    // file may change again within the same clock tick) and parses such a file afresh on
    // every read; let the file age past that window, as a store between changes has.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void storeSizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
}

// Lists every rule; `dropCache` makes each listing include one parse of the file.
void listEveryRule(benchmark::State& state, bool dropCache) {
    writeStore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (dropCache) {
            state.PauseTiming();
            ZTLIBCFileCacheDrop();
            state.ResumeTiming();
        }
        ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
        benchmark::DoNotOptimize(list);
        ZANTOPerfEventConfListFree(list);
    }
    state.SetComplexityN(state.range(0));
}

void BM_ConfListGetCold(benchmark::State& state) {
    listEveryRule(state, true);
}
BENCHMARK(BM_ConfListGetCold)->Apply(storeSizes)->Complexity(benchmark::oN);

void BM_ConfListGetWarm(benchmark::State& state) {
    listEveryRule(state, false);
}
BENCHMARK(BM_ConfListGetWarm)->Apply(storeSizes)->Complexity(benchmark::oN);

void BM_StandinParse(benchmark::State& state) {
    writeStore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        ZTLIBCFileCacheDrop();
        ZTLIBSZLIST* sections = ZTLIBCSzListAlloc(512);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ZTLIBCFileEnumSection(kConfPath, &sections));
        state.PauseTiming();
        ZTLIBCSzListFree(sections);
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StandinParse)->Apply(storeSizes)->Complexity(benchmark::oN);

// What a listing of every rule asks of the stand-in alone: the section names, then for each
// section a hash of initial size 1024 filled with its pairs. The floor under
// BM_ConfListGet*, which adds the records, the nodes and the reading of the ten values.
void BM_StandinReadEverySection(benchmark::State& state) {
    writeStore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ZTLIBSZLIST* sections = ZTLIBCSzListAlloc(512);
        ZTLIBCFileEnumSection(kConfPath, &sections);
        for (int i = 0; i < sections->nItem; ++i) {
            ZTLIBSZHASH* pairs = ZTLIBCSzHashAlloc(1024);
            benchmark::DoNotOptimize(ZTLIBCFileGetSection(kConfPath, sections->pszItem[i], &pairs));
            ZTLIBCSzHashFree(pairs);
        }
        ZTLIBCSzListFree(sections);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StandinReadEverySection)->Apply(storeSizes)->Complexity(benchmark::oN);

void BM_ConfGet(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    writeStore(count);
    const std::string name = "1_bench-service-" + std::to_string(count / 2) + "_2_3";
    for (auto _ : state) {
        ZANTOPERFEVENT_CONF_SETTING* rule = ZANTOPerfEventConfGet(name.c_str());
        benchmark::DoNotOptimize(rule);
        ZANTOPerfEventConfFree(rule);
    }
}
BENCHMARK(BM_ConfGet)->Apply(storeSizes);

void BM_ConfAdd(benchmark::State& state) {
    writeStore(static_cast<int>(state.range(0)));
    ZANTOPERFEVENT_CONF_SETTING rule{};
    rule.type = 9;
    snprintf(rule.service, sizeof(rule.service), "bench-added");
    for (auto _ : state) {
        if (ZANTOPerfEventConfAdd(&rule) != 0) {
            state.SkipWithError("add failed");
            break;
        }
        state.PauseTiming();
        ZANTOPerfEventConfDelete("9_bench-added_0_0");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConfAdd)->Apply(storeSizes);

}  // namespace

BENCHMARK_MAIN();
