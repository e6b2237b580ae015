// Cost of the rule-reached calls against the size of the document, beside the JSON
// library's own parse of the same text (the floor of a query that parses), Redis's
// SISMEMBER and SADD on a set of the same keys over a Unix socket (the peer), and the
// query throughput of several processes beside that of the shared flock that every query
// takes.
//
//   tests/private_root.sh build/bench/rule_reached_bench
//
// Redis is Debian's redis-server, started here on a socket in a private folder, without
// TCP or persistence, and stopped by its pid; the client is hiredis. Without either, the
// Redis rows are skipped with the reason.
#include <zantoperfevent/rule_reached.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef ZPE_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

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

// Marks an already reached rule again, as a monitoring loop does at every check: the
// document is checked against the segment and, as it holds the mark, left as it is (at a
// steady size).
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

// Clears a rule in the middle of the document and marks it again, in turn: each update
// changes the document, which is serialised and written back.
void BM_RuleReachedUpdateChanging(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    if (!installDocument(rules)) {
        state.SkipWithError("cannot make the segment");
        return;
    }
    std::string key = ruleKey(rules / 2);
    bool reached = false;
    for (auto _ : state) {
        if (ZANTOPerfEventRuleReachedUpdate(key.data(), reached) != 0) {
            state.SkipWithError("update failed");
            break;
        }
        reached = !reached;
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
// Runs `body` in `processes` forked children at once, each `kQueriesEach` times, and
// reports the calls of all of them per second.
constexpr int kQueriesEach = 20000;

template <typename Body>
void runInProcesses(benchmark::State& state, Body body) {
    const int processes = static_cast<int>(state.range(0));
    bool failed = false;
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            const pid_t pid = fork();
            if (pid == 0) {
                int wrong = 0;
                for (int i = 0; i < kQueriesEach; ++i) {
                    wrong += body() ? 0 : 1;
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
        state.SkipWithError("a call failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * kQueriesEach);
}

void BM_QueryProcesses(benchmark::State& state) {
    if (!installDocument(100)) {
        state.SkipWithError("cannot make the segment");
        return;
    }
    const std::string key = ruleKey(50);
    runInProcesses(state, [&key] { return ZANTOPerfEventIsRuleReached(key.c_str()); });
}

// The floor of the processes' throughput: every query takes and drops the shared flock of
// the one lock file, and the kernel serialises those on the file's lock list, so no number
// of processes makes more of these pairs per second than this.
void BM_FloorSharedFlockProcesses(benchmark::State& state) {
    char path[] = "/tmp/zpe-bench-flock-XXXXXX";
    const int made = mkstemp(path);
    if (made < 0) {
        state.SkipWithError("cannot make the lock file");
        return;
    }
    close(made);
    runInProcesses(state, [&path] {
        static const int fd = open(path, O_RDONLY | O_CLOEXEC);
        return fd >= 0 && flock(fd, LOCK_SH) == 0 && flock(fd, LOCK_UN) == 0;
    });
    unlink(path);
}

#ifdef ZPE_HAVE_HIREDIS

// One redis-server of this benchmark: a private socket, no TCP port, nothing saved.
class RedisPeer {
  public:
    RedisPeer() {
        char folder[] = "/tmp/zpe-bench-redis-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            _reason = "no private folder for the socket";
            return;
        }
        _folder = folder;
        _socket = _folder + "/redis.sock";
        _pid = fork();
        if (_pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", _socket.c_str(),
                   "--save", "", "--appendonly", "no", "--dir", _folder.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && _pid > 0; ++i) {
            _context = redisConnectUnix(_socket.c_str());
            if (_context != nullptr && _context->err == 0) {
                return;
            }
            redisFree(_context);
            _context = nullptr;
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                break;
            }
            usleep(10000);
        }
        _reason = "redis-server did not start (is Debian's redis-server installed?)";
    }
    ~RedisPeer() {
        redisFree(_context);
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
        if (!_folder.empty()) {
            unlink(_socket.c_str());
            rmdir(_folder.c_str());
        }
    }
    RedisPeer(const RedisPeer&) = delete;
    RedisPeer& operator=(const RedisPeer&) = delete;

    bool ready() const { return _context != nullptr; }
    const std::string& reason() const { return _reason; }

    // The integer reply of a command, or -1.
    long long integer(const char* format, const char* argument) {
        auto* reply = static_cast<redisReply*>(redisCommand(_context, format, argument));
        const long long value =
            reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
        freeReplyObject(reply);
        return value;
    }

    // Makes the set "reached" hold the keys of `rules` rules, pipelined.
    bool fillSet(int rules) {
        integer("DEL %s", "reached");
        for (int i = 0; i < rules; ++i) {
            redisAppendCommand(_context, "SADD reached %s", ruleKey(i).c_str());
        }
        for (int i = 0; i < rules; ++i) {
            void* reply = nullptr;
            if (redisGetReply(_context, &reply) != REDIS_OK) {
                return false;
            }
            freeReplyObject(reply);
        }
        return integer("SCARD %s", "reached") == rules;
    }

  private:
    std::string _folder;
    std::string _socket;
    std::string _reason;
    pid_t _pid = -1;
    redisContext* _context = nullptr;
};

RedisPeer& redisPeer() {
    static RedisPeer peer;
    return peer;
}

// The peer of the query: SISMEMBER of a member of a set of `rules` keys.
void BM_RedisSismember(benchmark::State& state) {
    RedisPeer& redis = redisPeer();
    const int rules = static_cast<int>(state.range(0));
    if (!redis.ready() || !redis.fillSet(rules)) {
        state.SkipWithError(redis.ready() ? "cannot fill the set" : redis.reason().c_str());
        return;
    }
    const std::string key = ruleKey(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(redis.integer("SISMEMBER reached %s", key.c_str()));
    }
    if (redis.integer("SISMEMBER reached %s", key.c_str()) != (rules > 0 ? 1 : 0)) {
        state.SkipWithError("wrong answer");
    }
}

// The peer of the update: SADD of a member that is already there.
void BM_RedisSadd(benchmark::State& state) {
    RedisPeer& redis = redisPeer();
    if (!redis.ready() || !redis.fillSet(static_cast<int>(state.range(0)))) {
        state.SkipWithError(redis.ready() ? "cannot fill the set" : redis.reason().c_str());
        return;
    }
    const std::string key = ruleKey(0);
    for (auto _ : state) {
        if (redis.integer("SADD reached %s", key.c_str()) < 0) {
            state.SkipWithError("SADD failed");
            break;
        }
    }
}

#else

void BM_RedisSismember(benchmark::State& state) {
    state.SkipWithError("built without hiredis (Debian's libhiredis-dev): no Redis peer");
}
void BM_RedisSadd(benchmark::State& state) {
    state.SkipWithError("built without hiredis (Debian's libhiredis-dev): no Redis peer");
}

#endif

void documentSizes(benchmark::internal::Benchmark* b) {
    for (int rules : {0, 10, 100, 1000, 10000, 100000}) {
        b->Arg(rules);
    }
}

BENCHMARK(BM_IsRuleReached)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedisSismember)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParse)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleReachedUpdate)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleReachedUpdateChanging)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedisSadd)->Apply(documentSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryProcesses)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSharedFlockProcesses)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
