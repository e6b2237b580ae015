// The rule store over stores of 100, 1,000 and 10,000 rules, each operation beside its
// floor in the same run:
//   listing      the stand-in's own parse, and its reads of every section; the peer is
//                inih's parse of the same file, keeping every value of every section;
//   get one      a stat of the file and a look-up in an index of its section names;
//   add one      lock, read, find the name, write the new file, fsync, rename.
// "Cold" runs change the file's modification time first, so that each listing includes
// exactly one parse of the file, as after any change to it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ini.h>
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

// Lists every rule; `changed` makes each listing include one parse of the file, as after a
// change to it: the file's modification time moves on (the stand-in then parses it afresh,
// and lets the previous parse go once the new one is in its cache, as it does after a real
// change). Dropping the whole cache instead would free every parse at once, before the
// listing, and the allocator would hand the heap's top back to the kernel, to be faulted in
// again by the listing: a cost of the benchmark's own, which no program that changes its file
// pays.
void listEveryRule(benchmark::State& state, bool changed) {
    writeStore(static_cast<int>(state.range(0)));
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            ++times[0].tv_sec;
            ++times[1].tv_sec;
            utimensat(AT_FDCWD, kConfPath, times, 0);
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

// The peer of a cold listing: inih's parse of the same file, its handler taking each value
// (the floor of any reader built on inih).
int countInihValue(void* user, const char* /*section*/, const char* /*key*/, const char* value) {
    benchmark::DoNotOptimize(value);
    ++*static_cast<int*>(user);
    return 1;
}

void BM_InihParse(benchmark::State& state) {
    writeStore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int values = 0;
        if (ini_parse(kConfPath, countInihValue, &values) != 0) {
            state.SkipWithError("inih cannot parse the store");
            break;
        }
        benchmark::DoNotOptimize(values);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InihParse)->Apply(storeSizes)->Complexity(benchmark::oN);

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

// The whole file, in one read of its size.
std::string readWhole(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t got = read(fd, text.data(), text.size());
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

// The floor under BM_ConfGet: what any lookup that must notice a change of the file pays
// at least, a stat of it, and then one look-up in an index of the section names.
void BM_FloorStatAndIndexLookup(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    writeStore(count);
    const std::string text = readWhole(kConfPath);
    std::unordered_map<std::string_view, size_t> index;
    for (size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
        const size_t close = text.find(']', at);
        index.emplace(std::string_view(text).substr(at + 1, close - at - 1), at);
    }
    const std::string name = "1_bench-service-" + std::to_string(count / 2) + "_2_3";
    for (auto _ : state) {
        struct stat st {};
        benchmark::DoNotOptimize(stat(kConfPath, &st));
        benchmark::DoNotOptimize(index.find(name));
    }
}
BENCHMARK(BM_FloorStatAndIndexLookup)->Apply(storeSizes);

// The floor under BM_ConfAdd, on a copy of the store: take a lock, read the file, find that
// the name is not there, write the file with the new section to a temporary file, fsync it
// and rename it into place.
void BM_FloorAdd(benchmark::State& state) {
    writeStore(static_cast<int>(state.range(0)));
    constexpr const char* kFloorPath = "/usr/zanto/etc/floor.conf";
    constexpr const char* kFloorTemporary = "/usr/zanto/etc/.floor.conf.tmp";
    const std::string original = readWhole(kConfPath);
    const std::string section =
        "[9_bench-added_0_0]\n\tname=9_bench-added_0_0\n\tservice=bench-added\n\ttype=9\n"
        "\tresource=0\n\tlevel=0\n\tthreshold=0\n\tmax_retry=0\n\tmin_check=0\n"
        "\tenable=0\n\thash=\n";
    const auto writeFile = [](const char* path, const std::string& text, bool sync) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool synced = !sync || (fd >= 0 && fsync(fd) == 0);
        return fd >= 0 && close(fd) == 0 && written && synced;
    };
    if (!writeFile(kFloorPath, original, false)) {
        state.SkipWithError("cannot write the copy");
        return;
    }
    for (auto _ : state) {
        const int lock =
            open("/usr/zanto/etc/.floor.conf.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        flock(lock, LOCK_EX);
        std::string text = readWhole(kFloorPath);
        if (text.find("[9_bench-added_0_0]") != std::string::npos) {
            state.SkipWithError("the name is there");
            break;
        }
        text += section;
        if (!writeFile(kFloorTemporary, text, true) || rename(kFloorTemporary, kFloorPath) != 0) {
            state.SkipWithError("cannot replace the copy");
            break;
        }
        close(lock);
        state.PauseTiming();
        writeFile(kFloorPath, original, false);
        state.ResumeTiming();
    }
    unlink(kFloorPath);
}
BENCHMARK(BM_FloorAdd)->Apply(storeSizes);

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
