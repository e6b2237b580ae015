// Cost of the rule-reached calls against the size of the document, beside the JSON
// library's own parse of the same text, and the query throughput of several processes.
//
//   tests/private_root.sh build/bench/rule_reached_bench
#include <zantoperfevent/rule_reached.h>

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr key_t kShmKey = 6690;

// About 20 bytes, like the rule section names of the store.
std::string ruleKey(int index) {
    char key[32];
    std::snprintf(key, sizeof(key), "1_storagepool%04d_5_2", index);
    return key;
}

std::string documentText(int rules) {
    Json::Value root(Json::objectValue);
    for (int i = 0; i < rules; ++i) {
        root[ruleKey(i)] = true;
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, root);
}

// Puts the document of `rules` rules into a new segment of the size that the library's
// updates would have given it, as another process would have left it.
bool installDocument(int rules) {
    const std::string text = documentText(rules);
    size_t size = 64;
    while (text.size() >= size) {
        size *= 2;
    }
    while (text.size() < size / 4) {
        size /= 2;
    }
    const int old = shmget(kShmKey, 0, 0);
    if (old >= 0) {
        shmctl(old, IPC_RMID, nullptr);
    }
    const int shmid = shmget(kShmKey, size, IPC_CREAT | IPC_EXCL | 0644);
    if (shmid < 0) {
        return false;
    }
    void* data = shmat(shmid, nullptr, 0);
    if (reinterpret_cast<intptr_t>(data) == -1) {
        return false;
    }
    std::memcpy(data, text.c_str(), text.size() + 1);
    shmdt(data);
    return true;
}

void BM_IsRuleReached(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    if (!installDocument(rules)) {
        state.SkipWithError("cannot make the segment");
        return;
    }
    const std::string key = ruleKey(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZANTOPerfEventIsRuleReached(key.c_str()));
    }
    if (ZANTOPerfEventIsRuleReached(key.c_str()) != (rules > 0)) {
        state.SkipWithError("wrong answer");
    }
}

// Marks an already reached rule again, as a monitoring loop does at every check: the whole
// document is parsed, serialised and written back, at a steady size.
void BM_RuleReachedUpdate(benchmark::State& state) {
    if (!installDocument(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot make the segment");
        return;
    }
    std::string key = ruleKey(0);
    for (auto _ : state) {
        if (ZANTOPerfEventRuleReachedUpdate(key.data(), true) != 0) {
            state.SkipWithError("update failed");
            break;
        }
    }
}

// The JSON library's parse of the same text, with a reader and a value of its own each
// time, as each query has.
void BM_JsonParse(benchmark::State& state) {
    const std::string text = documentText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Json::Reader reader;
        Json::Value root;
        benchmark::DoNotOptimize(reader.parse(text.data(), text.data() + text.size(), root, true));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Queries from several processes at once on a 100-rule document: the shared lock lets
// them read together. Items per second is the total query rate.
void BM_QueryProcesses(benchmark::State& state) {
    constexpr int kQueriesEach = 2000;
    const int processes = static_cast<int>(state.range(0));
    if (!installDocument(100)) {
        state.SkipWithError("cannot make the segment");
        return;
    }
    const std::string key = ruleKey(50);
    bool failed = false;
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            const pid_t pid = fork();
            if (pid == 0) {
                int wrong = 0;
                for (int i = 0; i < kQueriesEach; ++i) {
                    wrong += ZANTOPerfEventIsRuleReached(key.c_str()) ? 0 : 1;
                }
                _exit(wrong == 0 ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (pid_t child : children) {
            int status = 0;
            failed |= child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                      WEXITSTATUS(status) != 0;
        }
    }
    if (failed) {
        state.SkipWithError("a query failed");
    }
    state.SetItemsProcessed(state.iterations() * processes * kQueriesEach);
}

void documentSizes(benchmark::internal::Benchmark* b) {
    for (int rules : {0, 10, 100, 1000, 10000}) {
        b->Arg(rules);
    }
}

BENCHMARK(BM_IsRuleReached)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParse)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleReachedUpdate)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryProcesses)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
