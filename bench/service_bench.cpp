// The service catalogue: loading the service-group file and asking it, and the display-name
// lookup, which reads the language's texts afresh at every call.

#include <benchmark/benchmark.h>
#include <zantoperfevent/GConfig.h>
#include <zantoperfevent/service_display_name.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the caller starts timing. Truncation drops what an earlier benchmark or
// argument left at the same path.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// A service-group file of `services` services in ten groups.
void writeGroupConfig(int services) {
    std::string text = "{\"services\": {";
    for (int i = 0; i < services; ++i) {
        // The comma goes before every entry but the first, since JSON allows no trailing one. The
        // std::string is needed because two character pointers cannot be added.
        text += (i > 0 ? "," : "") + std::string("\"svc") + std::to_string(i) +
                "\": {\"group-name\": \"grp" + std::to_string(i % 10) +
                "\", \"icon\": \"i.png\", \"cgroups\": [\"svc" + std::to_string(i) + "\"]}";
    }
    text += "}, \"groups\": {";
    for (int g = 0; g < 10; ++g) {
        text += (g > 0 ? "," : "") + std::string("\"grp") + std::to_string(g) +
                "\": {\"display_name\": \"Group " + std::to_string(g) + "\"}";
    }
    text += "}}";
    writeFile("/usr/zanto/etc/zantoservice.d/group_config.setting", text);
}

// The file is written once, outside the timed loop; a new GConfig in each iteration keeps loaded
// state from carrying over in the object.
void BM_GConfigLoad(benchmark::State& state) {
    writeGroupConfig(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        GConfig config;
        benchmark::DoNotOptimize(config.getConfig());
    }
}
BENCHMARK(BM_GConfigLoad)->Arg(50)->Arg(1000);

// Loading stays outside the loop, so only the two lookups are timed. With 1000 services svc500
// exists, in group grp0 (500 % 10).
void BM_GConfigQuery(benchmark::State& state) {
    writeGroupConfig(1000);
    GConfig config;
    if (!config.getConfig()) {
        state.SkipWithError("cannot load the service-group file");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(config.servGroupNameGet("svc500"));
        benchmark::DoNotOptimize(config.servIncudeCgroup("svc500"));
    }
}
BENCHMARK(BM_GConfigQuery);

// A service whose display name is a reference into texts of `keys` keys in 20 sections.
void BM_ServiceDisplayName(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    std::string strings;
    for (int i = 0; i < keys; ++i) {
        // Starts a section every keys / 20 keys: every 5 for 100 keys, every 250 for 5000. Fewer
        // than 20 keys would make the divisor zero.
        if (i % (keys / 20) == 0) {
            strings += "[section" + std::to_string(i / (keys / 20)) + "]\n";
        }
        strings += "key" + std::to_string(i) + "=\"Text number " + std::to_string(i) + "\"\n";
    }
    writeFile("/usr/zanto/zantoman/webman/texts/enu/strings", strings);
    // The middle key falls in section10 for both arguments: key50 (50 / 5) and key2500 (2500 /
    // 250).
    writeFile("/usr/zanto/etc/zantoservice.d/benchsvc.cfg",
              "displayname=section10:key" + std::to_string(keys / 2) + "\n");
    char buf[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ZANTOPerfEventGetServiceDisplayName("benchsvc", buf, sizeof(buf), "enu"));
    }
}
BENCHMARK(BM_ServiceDisplayName)->Arg(100)->Arg(5000);

void BM_PackageDisplayName(benchmark::State& state) {
    // Written once before timing; the lookup below asks for enu, for which the file has its own
    // display name.
    writeFile("/var/packages/benchpkg/INFO",
              "package=\"benchpkg\"\nversion=\"1.0\"\ndisplayname=\"Bench\"\n"
              "displayname_enu=\"Bench package\"\n");
    char buf[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ZANTOPerfEventGetServiceDisplayName("pkgctl-benchpkg", buf, sizeof(buf), "enu"));
    }
}
BENCHMARK(BM_PackageDisplayName);

}  // namespace

BENCHMARK_MAIN();
