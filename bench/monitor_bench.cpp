// The reference monitor: the cost of the policy per check; the wall time of one
// `zantoperfevent monitor --once` round with many service rules, whose 3-second
// measurements overlap on the monitor's threads (one round stays near 3 s however many
// service rules there are), beside its floor: a round of one rule that needs no pause;
// and the CPU that a running monitor and the resource-monitoring service spend per round
// on 0 to 10,000 rules, beside its peer in the same run: Debian's
// prometheus-node-exporter's CPU per series per scrape, on loopback.
//
// The round's CPU is taken from the processes' CPU-time clocks, which count every thread
// that ran, also the ones that have ended; the sum of /proc/PID/task/*/schedstat over the
// threads still alive is reported beside it ("schedstat_us"), and falls short of the clock
// by what ended threads used. With the history on disk, the rrdcached that the monitor
// starts for it is counted beside them ("rrdcached_us"); its writes of the files come every
// 5 minutes, after the rounds measured here (bench/history_bench counts them). They all run
// on one CPU, the node_exporter and its scrapes too (PinnedToOneCpu says why).
//
// The monitor's resident memory at 20 rules with the history on and one Alertmanager
// (BM_MonitorRss), beside its floor, a process of libc alone (/bin/sleep), and its peer,
// node_exporter, in the same run.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zantoutil/owned.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "history_database.h"
#include "monitor/AlertServers.h"
#include "monitor/MonitorProcess.h"
#include "policy.h"
#include "rrdcached.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/Spawn.h"

namespace {

void BM_PolicyCheck(benchmark::State& state) {
    zpe::monitor::RulePolicy policy(80.0, 3, 0);
    double now = 0.0;
    double value = 0.0;
    for (auto _ : state) {
        value = value > 100.0 ? 0.0 : value + 7.0;
        benchmark::DoNotOptimize(policy.check(value, now));
        now += 1.0;
    }
}
BENCHMARK(BM_PolicyCheck);

int runTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZPE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = zpe::test::spawnQuietly(argv);
    int status = -1;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times `monitor --once` rounds over the rules stored, then destroys the state they marked.
void timeMonitorRounds(benchmark::State& state) {
    for (auto _ : state) {
        if (runTool({"monitor", "--once"}) != 0) {
            state.SkipWithError("monitor --once failed");
            break;
        }
    }
    runTool({"reached", "destroy"});
}

// The floor of a round: one rule that is read at once (the root file system's use), so
// that the time is the tool's own start, the store's read and the segment's marks.
void BM_MonitorOnceFloor(benchmark::State& state) {
    for (const char* dir : {"/usr/zanto", "/usr/zanto/etc"}) {
        mkdir(dir, 0755);
    }
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    if (runTool({"rules", "add", "--type", "internal", "--resource", "root", "--threshold",
                 "100"}) != 0) {
        state.SkipWithError("cannot add the rule");
        return;
    }
    timeMonitorRounds(state);
}
BENCHMARK(BM_MonitorOnceFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// N service CPU rules, each of a service with a control group of its own (the groups need
// not exist: the measurement still takes its 3 seconds).
void BM_MonitorOnceServiceRules(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    for (const char* dir : {"/usr/zanto", "/usr/zanto/etc", "/usr/zanto/etc/zantoservice.d"}) {
        mkdir(dir, 0755);
    }
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    for (int i = 0; i < rules; ++i) {
        const std::string service = "bench-" + std::to_string(i);
        std::ofstream("/usr/zanto/etc/zantoservice.d/" + service + ".cfg")
            << "cgroup=bench/" << service << "\n";
        if (runTool({"rules", "add", "--type", "service", "--service", service, "--resource", "cpu",
                     "--threshold", "50"}) != 0) {
            state.SkipWithError("cannot add the rules");
            return;
        }
    }
    timeMonitorRounds(state);
}
BENCHMARK(BM_MonitorOnceServiceRules)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The CPU time of a process so far, in microseconds: its CPU-time clock (every thread it
// ran), and the sum of the schedstat of its threads alive now.
struct CpuFigures {
    double clockUs = 0;
    double schedstatUs = 0;
};

// The pid of the rrdcached that a monitor started for its history, from its pid file; -1
// while there is none.
pid_t historyDaemonPid() {
    std::ifstream file(zpe::tools::ownRrdcachedPlace(zpe::tools::kHistoryDir).pidFile);
    long pid = -1;
    file >> pid;
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : -1;
}

// Has the monitor's rrdcached write every file of the history now (FLUSH waits for it).
bool flushHistory() {
    try {
        zpe::tools::RrdcachedConnection rrdcached(
            zpe::tools::ownRrdcachedPlace(zpe::tools::kHistoryDir).socket, 600);
        const zpe::Owned<DIR, closedir> dir(opendir(zpe::tools::kHistoryDir));
        if (!dir) {
            return false;
        }
        std::vector<std::string> files;
        while (const dirent* entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rrd") == 0) {
                files.push_back(std::string(zpe::tools::kHistoryDir) + "/" + name);
            }
        }
        for (const std::string& file : files) {
            rrdcached.expect("FLUSH " + file);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

CpuFigures cpuOf(pid_t pid) {
    CpuFigures figures;
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0) {
        figures.clockUs =
            static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const zpe::Owned<DIR, closedir> dir(opendir(tasks.c_str()));
    if (!dir) {
        return figures;
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long runNs = 0;
        if (schedstat >> runNs) {
            figures.schedstatUs += static_cast<double>(runNs) / 1e3;
        }
    }
    return figures;
}

// The resident set of a process in MB (VmRSS).
double rssMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

zpe::test::ResourceMonitorDaemon& resourceMonitor() {
    static zpe::test::ResourceMonitorDaemon daemon;
    return daemon;
}

constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";
constexpr const char* kLunStatsFile = "/var/lib/zanto/iscsi/iscsitop.stats";

// A mix of kinds as an appliance watches them: in every ten rules four of the system (CPU,
// the load averages, memory), two internal ones (the root and temporary file systems'
// use, crash dumps), each resource again at the next level, and four of LUNs, the first
// and the second pair of each of a LUN per two rules (LUNs that the statistics file
// lists). Thresholds are spread so that some rules are reached; min_check 1 checks every
// rule at every round.
void writeRuleMix(int rules) {
    for (const char* dir :
         {"/usr/zanto", "/usr/zanto/etc", "/var/lib/zanto", "/var/lib/zanto/iscsi"}) {
        mkdir(dir, 0755);
    }
    const int system[] = {0, 1, 2, 3, 4};
    const int internal[] = {8, 9, 10};
    int systemRules = 0;
    int internalRules = 0;
    int lunRules = 0;
    std::ofstream out(kRuleFile, std::ios::trunc);
    for (int i = 0; i < rules; ++i) {
        const int slot = i % 10;
        int type = 0;
        int resource = 0;
        int level = 0;
        std::string object;
        if (slot < 4) {
            resource = system[systemRules % 5];
            level = systemRules++ / 5;
        } else if (slot < 6) {
            type = 4;
            resource = internal[internalRules % 3];
            level = internalRules++ / 3;
        } else {
            type = 2;
            object = "lun-" + std::to_string(lunRules / 2);
            resource = lunRules++ % 2 == 0 ? 7 : 6;
            level = 1;
        }
        const std::string name = std::to_string(type) + "_" + object + "_" +
                                 std::to_string(resource) + "_" + std::to_string(level);
        out << "[" << name << "]\n"
            << "\tname=" << name << "\n\tservice=" << object << "\n\ttype=" << type
            << "\n\tresource=" << resource << "\n\tlevel=" << level
            << "\n\tthreshold=" << (i * 37) % 100 << "\n\tmax_retry=3\n\tmin_check=1\n"
            << "\tenable=1\n\thash=\n";
    }
    std::ofstream luns(kLunStatsFile, std::ios::trunc);
    for (int lun = 0; lun < (lunRules + 1) / 2; ++lun) {
        luns << "lun-" << lun << "\tiqn.2026-01.zanto:target-" << lun % 8 << "\t" << 250000 + lun
             << "\t750000\t300\t120\n";
    }
}

// The rounds that a monitor's table shows in its log file, as they end (each round's table
// starts with its title line).
class RoundCounter {
  public:
    explicit RoundCounter(std::string path) : _path(std::move(path)) {}

    // Waits until `rounds` more rounds have ended; false when `seconds` pass first.
    bool await(int rounds, double seconds) {
        static const std::string kTitleEnd = "(Ctrl-C stops)\n";
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (rounds > 0) {
            std::ifstream log(_path);
            log.seekg(static_cast<std::streamoff>(_read));
            const std::string text((std::istreambuf_iterator<char>(log)),
                                   std::istreambuf_iterator<char>());
            _read += text.size();
            _tail += text;
            for (size_t at; rounds > 0 && (at = _tail.find(kTitleEnd)) != std::string::npos;) {
                --rounds;
                _tail.erase(0, at + kTitleEnd.size());
            }
            if (_tail.size() > kTitleEnd.size()) {
                _tail.erase(0, _tail.size() - kTitleEnd.size());
            }
            if (rounds > 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return false;
                }
                usleep(20 * 1000);
            }
        }
        return true;
    }

  private:
    std::string _path;
    size_t _read = 0;
    std::string _tail;
};

// Fetches a listener's exposition once a round, as a Prometheus scraping at the monitor's
// interval (1 s) would, for as long as it lives, and keeps the start of the last round that
// it showed. Each scrape comes half a second after the start of the round that the last one
// showed, so that between two scrapes lie as many rounds as scrapes, whatever the rounds
// and the scrapes take.
class Scraper {
  public:
    explicit Scraper(int port)
        : _thread([this, port] {
              std::unique_lock<std::mutex> lock(_mutex);
              do {
                  lock.unlock();
                  const std::string text = zpe::test::httpGet(port, "/metrics").body;
                  const double started =
                      valueOf(text, "zantoperfevent_monitor_last_round_timestamp_seconds");
                  const double batch =
                      valueOf(text, "zantoperfevent_history_last_batch_duration_seconds");
                  const double took =
                      valueOf(text, "zantoperfevent_monitor_last_round_duration_seconds");
                  lock.lock();
                  _longestRound = std::max(_longestRound, took);
                  _steadyScrapes = batch < kSteadyBatchSeconds ? _steadyScrapes + 1 : 0;
                  if (started > _lastRound) {
                      _lastRound = started;
                      _changed.notify_all();
                  }
                  _next = std::chrono::system_clock::now() + std::chrono::seconds(1);
                  if (started > 0) {
                      _next = std::chrono::system_clock::time_point(
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double>(started + 1.5)));
                  }
              } while (!_done.wait_until(lock, _next, [this] { return _stop; }));
          }) {}
    ~Scraper() {
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _done.notify_one();
        _thread.join();
    }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    // Waits until a scrape shows a round that started at `after` or later; the start of
    // that round, or 0 when `timeout` passes first.
    double awaitRound(double after, double timeout) {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::duration<double>(timeout),
                          [&] { return _lastRound >= after; });
        return _lastRound >= after ? _lastRound : 0;
    }

    // The longest round that the scrapes showed since the last call, in seconds.
    double takeLongestRound() {
        const std::lock_guard<std::mutex> lock(_mutex);
        return std::exchange(_longestRound, 0.0);
    }

    // Waits until three scrapes in a row show the history's writer spending less than
    // kSteadyBatchSeconds on a round's batch: the databases are made (at 10,000 rules that
    // takes minutes), and what is measured is the rounds as they go on. False when
    // `timeout` passes first.
    bool awaitSteadyHistory(double timeout) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                 [&] { return _steadyScrapes >= 3; });
    }

  private:
    static constexpr double kSteadyBatchSeconds = 0.25;

    // The value of the sample of `name` without labels; 0 when there is none.
    static double valueOf(const std::string& exposition, const std::string& name) {
        const std::string line = "\n" + name + " ";
        const size_t at = exposition.find(line);
        return at == std::string::npos
                   ? 0
                   : std::strtod(exposition.c_str() + at + line.size(), nullptr);
    }

    std::mutex _mutex;
    std::condition_variable _done;
    std::condition_variable _changed;
    bool _stop = false;
    double _lastRound = 0;
    double _longestRound = 0;
    int _steadyScrapes = 0;  // scrapes in a row with a short batch, or none (no history)
    std::chrono::system_clock::time_point _next;
    std::thread _thread;
};

// Runs the bench, and the processes that it starts while this lives, on one CPU, and the
// processes named too: the monitor, the resource-monitoring service, rrdcached and the
// scraper on one core, as on a small appliance. On a virtual machine a wake-up of a process
// that sleeps on another CPU costs an interrupt between CPUs and its idle exit, whose cost
// follows the machine's load and is counted to the process woken, so that unpinned
// figures vary twofold from run to run. The bench's own affinity comes back at the end.
class PinnedToOneCpu {
  public:
    explicit PinnedToOneCpu(const std::vector<pid_t>& others) {
        if (sched_getaffinity(0, sizeof _before, &_before) != 0) {
            return;
        }
        int cpu = -1;
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            cpu = CPU_ISSET(i, &_before) ? i : cpu;  // the last one allowed
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        _pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        for (const pid_t pid : _pinned ? others : std::vector<pid_t>()) {
            cpu_set_t before;
            if (sched_getaffinity(pid, sizeof before, &before) == 0 &&
                sched_setaffinity(pid, sizeof one, &one) == 0) {
                _others.emplace_back(pid, before);
            }
        }
    }
    ~PinnedToOneCpu() {
        if (_pinned) {
            sched_setaffinity(0, sizeof _before, &_before);
        }
        for (const auto& [pid, before] : _others) {
            sched_setaffinity(pid, sizeof before, &before);
        }
    }
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

  private:
    cpu_set_t _before{};
    std::vector<std::pair<pid_t, cpu_set_t>> _others;  // and the affinity each had
    bool _pinned = false;
};

// Where the history's databases go at 10,000 rules: about 1 MB each, too much for the
// private root's memory; ZPE_BENCH_HISTORY_DISK names a folder on a disk, visible in the
// private root (tests/private_root.sh binds ZPE_TEST_OUTPUT_DIR in), that is bound over
// the history's folder while the monitor runs. Without it, 10,000 rules with the history
// are skipped.
class HistoryOnDisk {
  public:
    explicit HistoryOnDisk(bool wanted) {
        const char* disk = std::getenv("ZPE_BENCH_HISTORY_DISK");
        if (!wanted || disk == nullptr) {
            return;
        }
        for (const char* dir :
             {"/var/lib/zanto", "/var/lib/zanto/monitor", zpe::tools::kHistoryDir}) {
            mkdir(dir, 0755);
        }
        _bound = mount(disk, zpe::tools::kHistoryDir, nullptr, MS_BIND, nullptr) == 0;
    }
    ~HistoryOnDisk() {
        if (_bound) {
            umount2(zpe::tools::kHistoryDir, MNT_DETACH);
        }
    }
    HistoryOnDisk(const HistoryOnDisk&) = delete;
    HistoryOnDisk& operator=(const HistoryOnDisk&) = delete;

    bool bound() const { return _bound; }

  private:
    bool _bound = false;
};

// `monitor --interval 1` over the mix of state.range(0) rules, with the outputs of
// state.range(1):
//   0  the table alone (--output table --no-history), which marks each round's end;
//   1  the listener, with the history ring, the exposition and the JSON documents that it
//      serves (--no-history), its exposition scraped once a round as Prometheus would, and
//      one line per event, as the packaged monitor runs;
//   2  and the history on disk (the default), one database per rule.
// With the listener, the rounds are counted from the start of the last round that each
// scrape shows. The CPU of the monitor and of the resource-monitoring service is taken over
// rounds in the steady state, after the first rounds have read the store, seeded the marks
// from the segment, reached the rules and (with 2) created the databases. Time is the CPU
// of both per round.
void monitorRoundCpu(benchmark::State& state, const std::string& cli) {
    const int rules = static_cast<int>(state.range(0));
    const int outputs = static_cast<int>(state.range(1));
    if (!resourceMonitor().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    const HistoryOnDisk disk(outputs == 2 && rules >= 10000);
    if (outputs == 2 && rules >= 10000 && !disk.bound()) {
        state.SkipWithError("ZPE_BENCH_HISTORY_DISK names no folder on a disk");
        return;
    }
    const PinnedToOneCpu pinned({resourceMonitor().pid()});
    writeRuleMix(rules);
    constexpr int kWarmUpRounds = 4;
    const int measuredRounds = rules >= 10000 ? 3 : 10;
    for (auto _ : state) {
        const int port = outputs >= 1 ? zpe::test::freeLoopbackPort() : 0;
        std::vector<std::string> args = {cli, "monitor",  "--interval",
                                         "1", "--output", outputs == 0 ? "table" : "events"};
        if (outputs < 2) {
            args.emplace_back("--no-history");
        }
        if (outputs >= 1) {
            args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        }
        constexpr const char* kLog = "/tmp/monitor-bench.log";
        zpe::test::ServerProcess monitor(args, kLog);
        RoundCounter table(kLog);
        std::optional<Scraper> scraper;
        if (outputs >= 1) {
            scraper.emplace(port);
        }
        double lastRound = 0;
        double firstRound = 0;  // the first round that a scrape showed
        // Waits until `rounds` more rounds have ended; false when `seconds` pass first.
        const auto awaitRounds = [&](int rounds, double seconds) {
            if (!scraper) {
                return table.await(rounds, seconds);
            }
            // The rounds start a second apart (--interval 1).
            lastRound = scraper->awaitRound(lastRound == 0 ? 1 : lastRound + rounds - 0.5, seconds);
            firstRound = firstRound == 0 ? lastRound : firstRound;
            return lastRound != 0;
        };
        // With the listener, the first wait is for any round, and the window starts at a scrape.
        if (monitor.pid() < 0 || (scraper && !awaitRounds(1, 600)) ||
            !awaitRounds(kWarmUpRounds, 600) ||
            (outputs == 2 && (!scraper->awaitSteadyHistory(1800) || !awaitRounds(1, 60)))) {
            state.SkipWithError("the monitor did not finish its first rounds");
            break;
        }
        const pid_t history = historyDaemonPid();
        if (scraper) {
            scraper->takeLongestRound();
        }
        const CpuFigures monitorBefore = cpuOf(monitor.pid());
        const CpuFigures daemonBefore = cpuOf(resourceMonitor().pid());
        const CpuFigures historyBefore = history > 0 ? cpuOf(history) : CpuFigures();
        const auto wallBefore = std::chrono::steady_clock::now();
        if (!awaitRounds(measuredRounds, 300)) {
            state.SkipWithError("the monitor's rounds did not end");
            break;
        }
        const CpuFigures monitorAfter = cpuOf(monitor.pid());
        const CpuFigures daemonAfter = cpuOf(resourceMonitor().pid());
        const CpuFigures historyAfter = history > 0 ? cpuOf(history) : CpuFigures();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double monitorUs = (monitorAfter.clockUs - monitorBefore.clockUs) / measuredRounds;
        const double daemonUs = (daemonAfter.clockUs - daemonBefore.clockUs) / measuredRounds;
        const double rrdcachedUs = (historyAfter.clockUs - historyBefore.clockUs) / measuredRounds;
        const double schedstatUs = (monitorAfter.schedstatUs - monitorBefore.schedstatUs +
                                    daemonAfter.schedstatUs - daemonBefore.schedstatUs) /
                                   measuredRounds;
        state.SetIterationTime((monitorUs + daemonUs + rrdcachedUs) / 1e6);
        state.counters["monitor_us"] = monitorUs;
        state.counters["daemon_us"] = daemonUs;
        state.counters["rrdcached_us"] = rrdcachedUs;
        state.counters["schedstat_us"] = schedstatUs;
        state.counters["us_per_rule"] =
            rules > 0 ? (monitorUs + daemonUs + rrdcachedUs) / rules : 0.0;
        state.counters["rss_MB"] = rssMegabytes(monitor.pid());
        state.counters["round_s"] = wall / measuredRounds;
        if (scraper) {
            // The round's own duration, as the exposition gives it: it must stay within the
            // interval, 1 s.
            state.counters["longest_round_s"] = scraper->takeLongestRound();
        }
        if (history > 0 && rules > 0) {
            // rrdcached writes the files minutes after the rounds measured: each file is
            // written now, and the CPU that takes is shared over the rounds that it holds
            // since its database was made (fewer than a write delay's, so that a file's
            // fixed share counts more than it does in a monitor that runs on).
            const CpuFigures flushBefore = cpuOf(history);
            const double heldRounds = lastRound - firstRound + 1;
            if (!flushHistory()) {
                state.SkipWithError("rrdcached did not write the files");
                break;
            }
            const CpuFigures flushAfter = cpuOf(history);
            const double flushUs = (flushAfter.clockUs - flushBefore.clockUs) / heldRounds;
            state.counters["rrdcached_writes_us"] = flushUs;
            state.counters["us_per_rule_with_writes"] =
                (monitorUs + daemonUs + rrdcachedUs + flushUs) / rules;
        }
    }
    runTool({"reached", "destroy"});
}
void BM_MonitorRoundCpu(benchmark::State& state) {
    monitorRoundCpu(state, ZPE_CLI_PATH);
}
BENCHMARK(BM_MonitorRoundCpu)
    ->ArgNames({"rules", "outputs"})
    ->ArgsProduct({{0, 20, 100, 1000, 10000}, {0, 1, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same, with the history, of the tool that ZPE_BENCH_OTHER_CLI names (another build's
// `zantoperfevent`, say main's), so that two builds stand side by side in one run.
void BM_MonitorRoundCpuOtherBuild(benchmark::State& state) {
    const char* other = std::getenv("ZPE_BENCH_OTHER_CLI");
    if (other == nullptr) {
        state.SkipWithError("ZPE_BENCH_OTHER_CLI names no other build's tool");
        return;
    }
    monitorRoundCpu(state, other);
}
BENCHMARK(BM_MonitorRoundCpuOtherBuild)
    ->ArgNames({"rules", "outputs"})
    ->ArgsProduct({{100, 1000, 10000}, {2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The peer, Debian's prometheus-node-exporter with its default collectors, on `port`.
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

std::vector<std::string> nodeExporterArgs(int port) {
    return {kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port)};
}

// The first exposition of a server just started on `port`, waited for up to 10 s; empty
// when none came.
std::string firstExposition(int port) {
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
        usleep(20 * 1000);
        text = zpe::test::httpGet(port, "/metrics").body;
    }
    return text;
}

// The peer: Debian's prometheus-node-exporter with its default collectors, on loopback,
// scraped as a fleet's Prometheus scrapes it. Time is its CPU per scrape.
void BM_NodeExporterScrapeCpu(benchmark::State& state) {
    if (access(kNodeExporter, X_OK) != 0) {
        state.SkipWithError("prometheus-node-exporter is not installed");
        return;
    }
    const PinnedToOneCpu pinned({});
    const int port = zpe::test::freeLoopbackPort();
    zpe::test::ServerProcess exporter(nodeExporterArgs(port), "/tmp/node-exporter-bench.log");
    std::string text = firstExposition(port);
    if (text.empty()) {
        state.SkipWithError("prometheus-node-exporter does not answer");
        return;
    }
    constexpr int kScrapes = 20;
    for (auto _ : state) {
        const CpuFigures before = cpuOf(exporter.pid());
        for (int i = 0; i < kScrapes; ++i) {
            text = zpe::test::httpGet(port, "/metrics").body;
        }
        const CpuFigures after = cpuOf(exporter.pid());
        int series = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            series += !line.empty() && line[0] != '#' ? 1 : 0;
        }
        const double perScrapeUs = (after.clockUs - before.clockUs) / kScrapes;
        state.SetIterationTime(perScrapeUs / 1e6);
        state.counters["series"] = series;
        state.counters["us_per_series"] = series > 0 ? perScrapeUs / series : 0.0;
        state.counters["schedstat_us"] = (after.schedstatUs - before.schedstatUs) / kScrapes;
        state.counters["rss_MB"] = rssMegabytes(exporter.pid());
    }
}
BENCHMARK(BM_NodeExporterScrapeCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A process's resident memory: its status's VmRSS, RssAnon and RssFile in MB, and the
// resident kB of each file it maps (smaps, summed over the file's mappings; "[heap]" and
// the other bracketed names as they stand, anonymous mappings as "[anon]").
struct Resident {
    double rssMB = 0;
    double anonMB = 0;
    double fileMB = 0;
    std::map<std::string, long> kBByFile;
};

Resident residentOf(pid_t pid) {
    Resident resident;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        for (auto [key, figure] :
             {std::pair{"VmRSS:", &resident.rssMB}, std::pair{"RssAnon:", &resident.anonMB},
              std::pair{"RssFile:", &resident.fileMB}}) {
            if (line.rfind(key, 0) == 0) {
                *figure = std::stod(line.substr(std::strlen(key))) / 1024.0;
            }
        }
    }
    std::ifstream smaps(proc + "/smaps");
    std::string file;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            resident.kBByFile[file] += std::stol(line.substr(4));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                   line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode [path]"
            std::istringstream fields(line);
            std::string skip;
            fields >> skip >> skip >> skip >> skip >> skip;
            std::getline(fields >> std::ws, file);
            file = file.empty() ? "[anon]" : file.substr(file.rfind('/') + 1);
        }
    }
    return resident;
}

// Sets the figures of `resident` as counters, among them the TLS and hash libraries that
// the monitor maps or not (0 where not mapped), and the largest mappings as the label.
void reportResident(benchmark::State& state, const Resident& resident) {
    state.counters["rss_MB"] = resident.rssMB;
    state.counters["anon_MB"] = resident.anonMB;
    state.counters["file_MB"] = resident.fileMB;
    for (const std::string library :
         {"libcrypto.so", "libssl.so", "libcpp-httplib.so", "libgnutls.so", "libnettle.so"}) {
        long kB = 0;
        for (const auto& [file, fileKB] : resident.kBByFile) {
            kB += file.rfind(library, 0) == 0 ? fileKB : 0;
        }
        state.counters[library + "_kB"] = static_cast<double>(kB);
    }
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [file, kB] : resident.kBByFile) {
        largest.emplace_back(kB, file);
    }
    std::sort(largest.rbegin(), largest.rend());
    std::string label;
    for (size_t i = 0; i < largest.size() && i < 6; ++i) {
        label += (i == 0 ? "" : ", ") + largest[i].second + " " + std::to_string(largest[i].first);
    }
    state.SetLabel(label + " (kB)");
}

// `monitor --interval 1 --output events --alertmanager URL` over the mix of 20 rules, with
// the history on disk (the monitor's own rrdcached, a process of its own, not counted), and
// Debian's Alertmanager on loopback, read after 10 rounds. state.range(0): 0 the monitor of
// this build, 1 the monitor of the tool that ZPE_BENCH_OTHER_CLI names (another build's
// `zantoperfevent`, say main's), so that two builds stand side by side in one run.
void BM_MonitorRss(benchmark::State& state) {
    using zpe::test::Alertmanager;
    const char* other = std::getenv("ZPE_BENCH_OTHER_CLI");
    const std::string cli = state.range(0) == 0 ? ZPE_CLI_PATH : other != nullptr ? other : "";
    if (cli.empty()) {
        state.SkipWithError("ZPE_BENCH_OTHER_CLI names no other build's tool");
        return;
    }
    if (access(Alertmanager::kBinary, X_OK) != 0) {
        state.SkipWithError("prometheus-alertmanager is not installed (tools/deps.sh)");
        return;
    }
    if (!resourceMonitor().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    writeRuleMix(20);
    const zpe::test::Recorder webhook;
    const Alertmanager alertmanager("/tmp/monitor-rss-bench/am", webhook.url(),
                                    zpe::test::freeLoopbackPort());
    for (int i = 0; i < 500 && !alertmanager.ready(); ++i) {
        usleep(20 * 1000);
    }
    if (!alertmanager.ready()) {
        state.SkipWithError("Alertmanager does not answer");
        return;
    }
    for (auto _ : state) {
        zpe::test::ServerProcess monitor({cli, "monitor", "--interval", "1", "--output", "events",
                                          "--alertmanager", alertmanager.url()},
                                         "/tmp/monitor-rss-bench.log");
        // Ten rounds, the history's databases made in the first.
        constexpr int kRounds = 10;
        usleep(kRounds * 1000 * 1000 + 500 * 1000);
        if (monitor.pid() < 0 || kill(monitor.pid(), 0) != 0) {
            state.SkipWithError("the monitor did not run");
            break;
        }
        reportResident(state, residentOf(monitor.pid()));
    }
    runTool({"reached", "destroy"});
}
BENCHMARK(BM_MonitorRss)
    ->ArgName("other_build")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The floor: a process of libc alone, /bin/sleep, once it sleeps (its loader done).
void BM_MonitorRssFloor(benchmark::State& state) {
    for (auto _ : state) {
        zpe::test::ServerProcess sleeper({"/bin/sleep", "60"}, "/dev/null");
        const std::string proc = "/proc/" + std::to_string(sleeper.pid());
        bool asleep = false;
        for (int i = 0; i < 500 && !asleep; ++i) {
            usleep(10 * 1000);
            char target[64] = {};
            const ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
            std::ifstream stat(proc + "/stat");
            const std::string record((std::istreambuf_iterator<char>(stat)),
                                     std::istreambuf_iterator<char>());
            const size_t end = record.rfind(')');
            asleep = n > 0 && std::string(target, static_cast<size_t>(n)) == "/usr/bin/sleep" &&
                     end != std::string::npos && record.compare(end, 4, ") S ") == 0;
        }
        if (!asleep) {
            state.SkipWithError("/bin/sleep does not sleep");
            break;
        }
        reportResident(state, residentOf(sleeper.pid()));
    }
}
BENCHMARK(BM_MonitorRssFloor)->Iterations(1);

// The peer: Debian's prometheus-node-exporter with its default collectors, after a scrape.
void BM_NodeExporterRss(benchmark::State& state) {
    if (access(kNodeExporter, X_OK) != 0) {
        state.SkipWithError("prometheus-node-exporter is not installed");
        return;
    }
    for (auto _ : state) {
        const int port = zpe::test::freeLoopbackPort();
        zpe::test::ServerProcess exporter(nodeExporterArgs(port), "/tmp/node-exporter-bench.log");
        if (firstExposition(port).empty()) {
            state.SkipWithError("prometheus-node-exporter does not answer");
            break;
        }
        reportResident(state, residentOf(exporter.pid()));
    }
}
BENCHMARK(BM_NodeExporterRss)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
