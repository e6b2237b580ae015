#include <zantoperfevent/Cgroup.h>
#include <zantoperfevent/ValueGetterService.h>

#include <fault/fault.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScratchMount.h"

namespace {

using ZANTO_PERF_EVENT::ValueGetterService;
using namespace ZANTO_PERF_EVENT;
using zpe::test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;

void writeServiceConfig(const std::string& service, const std::vector<std::string>& groups) {
    std::string text = "displayname=" + service + "\n";
    for (const std::string& group : groups) {
        text += "cgroup=" + group + "\n";
    }
    ASSERT_TRUE(
        zpe::test::writeTextFile("/usr/zanto/etc/zantoservice.d/" + service + ".cfg", text));
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The values of `getters`, measured at the same time in threads of their own, so that
// their 3-second pauses overlap.
std::vector<double> measureTogether(std::vector<ValueGetterService>& getters) {
    std::vector<double> values(getters.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < getters.size(); ++i) {
        threads.emplace_back([&getters, &values, i] { values[i] = getters[i].GetValue(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return values;
}

// What the children of a measured group really used around a measurement, from their
// CPU-time clocks: one spinner, a single thread that never stops, and all of them.
struct CpuAround {
    double spinnerUsed = 0;
    double groupUsed = 0;
    double wall = 0;  // seconds from before the first clock reading to after the last
};

// measureTogether(getters), with the children's CPU time read just before and just after.
std::vector<double> measureWatchingCpu(std::vector<ValueGetterService>& getters,
                                       const ChildProcess& spinner,
                                       const std::vector<const ChildProcess*>& others,
                                       CpuAround& ret_around) {
    const auto groupSeconds = [&spinner, &others] {
        double used = spinner.cpuSeconds();
        for (const ChildProcess* child : others) {
            used += child->cpuSeconds();
        }
        return used;
    };
    const Clock::time_point start = Clock::now();
    const double spinnerBefore = spinner.cpuSeconds();
    const double groupBefore = groupSeconds();
    std::vector<double> values = measureTogether(getters);
    ret_around.spinnerUsed = spinner.cpuSeconds() - spinnerBefore;
    ret_around.groupUsed = groupSeconds() - groupBefore;
    ret_around.wall = secondsSince(start);
    return values;
}

// A loaded machine gives the spinner less than its processor, and the CPU figure must follow
// what the group really got over the pause of at least 3 s: no more than all of it used,
// over 3 s; no less than what the spinner used less what it can have used outside the pause,
// which is at most the time beyond 3 s that the measurement took. The group's counter lags
// the clocks by up to a kernel tick, and the figure is in whole thousandths of a processor.
void expectCpuFigureFollows(double percent, const CpuAround& around) {
    constexpr double kPause = 3.0;
    constexpr double kTick = 0.01;
    constexpr double kThousandth = 0.001;
    const double oneProcessorInPercent = 100.0 / ValueGetterService::_numProcs;
    const double least =
        (kPause - (around.wall - around.spinnerUsed) - kTick) / kPause - kThousandth;
    const double most = (around.groupUsed + kTick) / kPause + kThousandth;
    SCOPED_TRACE("the spinner used " + std::to_string(around.spinnerUsed) + " s, the group " +
                 std::to_string(around.groupUsed) + " s, in " + std::to_string(around.wall) + " s");
    EXPECT_GE(percent, least * oneProcessorInPercent);
    EXPECT_LE(percent, most * oneProcessorInPercent);
    EXPECT_GT(percent, 0.0);
}

class NumProcsOf4 {
  public:
    NumProcsOf4() { ValueGetterService::_numProcs = 4; }
    ~NumProcsOf4() { ValueGetterService::_numProcs = _saved; }
    NumProcsOf4(const NumProcsOf4&) = delete;
    NumProcsOf4& operator=(const NumProcsOf4&) = delete;

  private:
    int _saved = ValueGetterService::_numProcs;
};

// --- The configuration lookup -------------------------------------------------------------

TEST(ValueGetterServiceTest, ConstructorTakesTheGroupsInTheConfigurationsOrder) {
    writeServiceConfig("webstation", {"zanto/web", "zanto/php", "zanto/web"});
    ZPlatFaultReset();
    const ValueGetterService getter("webstation", ZANTOPERFEVENT_RESOURCE_CPU);
    EXPECT_EQ(getter._name, "webstation");
    EXPECT_EQ(getter._cgroups, (std::vector<std::string>{"zanto/web", "zanto/php", "zanto/web"}));
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzListFree"), 1);
}

TEST(ValueGetterServiceTest, UnknownServiceHasNoValueForAnyResourceAtOnce) {
    writeServiceConfig("known", {"zanto/known"});
    const struct {
        const char* why;
        const char* service;
        const char* failingCall;  // null: none
        int expectedFrees;
    } cases[] = {
        {"no configuration", "nosuchservice", nullptr, 1},
        {"a name that leaves the directory", "../known", nullptr, 1},
        {"the list cannot be allocated", "known", "ZTLIBCSzListAlloc", 0},
        {"the lookup fails", "known", "ZTLIBServicecfgInfoGet", 1},
    };
    const ZANTOPERFEVENT_RESOURCE_TYPE resources[] = {
        ZANTOPERFEVENT_RESOURCE_CPU, ZANTOPERFEVENT_RESOURCE_MEMORY,
        ZANTOPERFEVENT_RESOURCE_DISK_IO, ZANTOPERFEVENT_RESOURCE_LOAD_1MIN};
    for (const auto& c : cases) {
        for (const ZANTOPERFEVENT_RESOURCE_TYPE resource : resources) {
            SCOPED_TRACE(std::string(c.why) + ", resource " + std::to_string(resource));
            ZPlatFaultReset();
            if (c.failingCall != nullptr) {
                ZPlatFaultSet(c.failingCall, 0, 1);
            }
            ValueGetterService getter(c.service, resource);
            EXPECT_EQ(ZPlatCallCount("ZTLIBCSzListFree"), c.expectedFrees);
            EXPECT_TRUE(getter._cgroups.empty());
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(getter.GetValue(), -1.0);
            EXPECT_LT(secondsSince(start), 2.0) << "an unknown service must not pause";
        }
    }
    ZPlatFaultReset();
}

TEST(ValueGetterServiceTest, KnownServiceWithoutGroupsIsIdleAfterThePause) {
    writeServiceConfig("idle", {});
    ValueGetterService memory("idle", ZANTOPERFEVENT_RESOURCE_MEMORY);
    ValueGetterService other("idle", ZANTOPERFEVENT_RESOURCE_LOAD_1MIN);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(memory.GetValue(), 0.0);
    EXPECT_EQ(other.GetValue(), -1.0);
    EXPECT_LT(secondsSince(start), 2.0);

    std::vector<ValueGetterService> paused;
    paused.emplace_back("idle", ZANTOPERFEVENT_RESOURCE_CPU);
    paused.emplace_back("idle", ZANTOPERFEVENT_RESOURCE_DISK_IO);
    const Clock::time_point pausedStart = Clock::now();
    EXPECT_EQ(measureTogether(paused), (std::vector<double>{0.0, 0.0}));
    EXPECT_GE(secondsSince(pausedStart), 2.9);
}

// --- Literal control-group and process files ----------------------------------------------

// tmpfs over /sys/fs/cgroup and /proc: the groups and processes of made-up services.
class FakeServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!_cgroups.mounted() || !_proc.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs over /sys/fs/cgroup and /proc";
        }
    }
    static void putGroup(const std::string& group, uint64_t cpuUsage, uint64_t rss,
                         const std::vector<int>& tasks) {
        std::string taskLines;
        for (const int task : tasks) {
            taskLines += std::to_string(task) + "\n";
        }
        ASSERT_TRUE(zpe::test::writeTextFile("/sys/fs/cgroup/cpuacct/" + group + "/cpuacct.usage",
                                             std::to_string(cpuUsage) + "\n"));
        ASSERT_TRUE(
            zpe::test::writeTextFile("/sys/fs/cgroup/cpuacct/" + group + "/tasks", taskLines));
        ASSERT_TRUE(zpe::test::writeTextFile("/sys/fs/cgroup/memory/" + group + "/memory.stat",
                                             "cache 0\nrss " + std::to_string(rss) + "\n"));
    }
    // Task `task` of process `tgid`, with the io totals that the kernel shows for any
    // thread of the process.
    static void putTask(int task, int tgid, uint64_t readBytes, uint64_t writeBytes) {
        const std::string dir = "/proc/" + std::to_string(task);
        ASSERT_TRUE(zpe::test::writeTextFile(
            dir + "/status", "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                                 std::to_string(tgid) + "\nNgid:\t0\nPid:\t" +
                                 std::to_string(task) + "\n"));
        ASSERT_TRUE(zpe::test::writeTextFile(
            dir + "/stat",
            std::to_string(task) + " (worker) S 1 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0 100 0 0\n"));
        ASSERT_TRUE(zpe::test::writeTextFile(
            dir + "/io", "rchar: 0\nwchar: 0\nread_bytes: " + std::to_string(readBytes) +
                             "\nwrite_bytes: " + std::to_string(writeBytes) +
                             "\ncancelled_write_bytes: 0\n"));
    }
    static void removeTask(int task) {
        const std::string dir = "/proc/" + std::to_string(task);
        for (const char* file : {"status", "stat", "io"}) {
            unlink((dir + "/" + file).c_str());
        }
        rmdir(dir.c_str());
    }
    // Waits until the monotonic clock is early in a second, so that samples 3.0x s apart
    // differ by exactly 3 in their seconds parts.
    static void waitForEarlyInASecond() {
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_nsec < 300000000) {
                return;
            }
            usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000));
        }
    }

    zpe::test::TmpfsOver _cgroups{"/sys/fs/cgroup"};
    zpe::test::TmpfsOver _proc{"/proc"};
};

TEST_F(FakeServiceTest, MemoryIsTheSumOfTheGroupsRssInMebibytesWithoutAPause) {
    putGroup("svc/a", 0, 1 * kMiB, {});
    putGroup("svc/b", 0, 3 * kMiB, {});
    const struct {
        std::vector<std::string> groups;
        double expected;
    } cases[] = {
        {{"svc/a", "svc/b"}, 4.0},
        {{"svc/a", "svc/b", "svc/a"}, 5.0},  // a group listed twice counts twice
        {{"svc/a", "svc/gone"}, 1.0},        // a group that cannot be read counts nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        writeServiceConfig("mem", c.groups);
        ValueGetterService getter("mem", ZANTOPERFEVENT_RESOURCE_MEMORY);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(getter.GetValue(), c.expected);
        EXPECT_LT(secondsSince(start), 2.0);
    }
}

// The CPU and I/O rates of made-up services over one pause: the files change in the middle
// of it, as the kernel's would.
TEST_F(FakeServiceTest, RatesOverThePause) {
    const NumProcsOf4 numProcs;
    constexpr uint64_t kSeconds = 3;
    const struct Row {
        const char* what;
        ZANTOPERFEVENT_RESOURCE_TYPE resource;
        std::vector<std::string> groups;
        double expected;
    } rows[] = {
        // 500 and 300 thousandths of a processor, of four processors: 20 %.
        {"cpu", ZANTOPERFEVENT_RESOURCE_CPU, {"cpu/a", "cpu/b"}, 20.0},
        // Reading 1 and 2 MiB/s, writing 4 MiB/s: the larger sum.
        {"io-max", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/readers", "io/writer"}, 4.0},
        {"io-equal", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/even"}, 3.0},
        // A process with 4 threads, each listed in the tasks file: counted once.
        {"io-threads", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/threads"}, 2.0},
        {"io-listed-twice", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/twice", "io/twice"}, 2.0},
        // A process that ends during the pause, after a lifetime of 100 MiB: nothing.
        {"io-gone", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/gone"}, 1.0},
        // 3 GiB/s: more than 32 bits can sum.
        {"io-fast", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/fast"}, 3072.0},
        {"io-empty", ZANTOPERFEVENT_RESOURCE_DISK_IO, {"io/empty"}, 0.0},
    };
    // Before the pause, and what changes in its middle.
    putGroup("cpu/a", 1000, 0, {});
    putGroup("cpu/b", 2000, 0, {});
    putGroup("io/readers", 0, 0, {101, 102});
    putGroup("io/writer", 0, 0, {103});
    putGroup("io/even", 0, 0, {111});
    putGroup("io/threads", 0, 0, {120, 121, 122, 123});
    putGroup("io/twice", 0, 0, {130});
    putGroup("io/gone", 0, 0, {140, 141});
    putGroup("io/fast", 0, 0, {150});
    putGroup("io/empty", 0, 0, {});
    const auto tasks = [](uint64_t seconds) {
        putTask(101, 101, seconds * 1 * kMiB, 0);
        putTask(102, 102, 10 * kMiB + seconds * 2 * kMiB, 0);
        putTask(103, 103, 0, 5 * kMiB + seconds * 4 * kMiB);
        putTask(111, 111, seconds * 3 * kMiB, seconds * 3 * kMiB);
        for (const int task : {120, 121, 122, 123}) {
            putTask(task, 120, 0, seconds * 2 * kMiB);
        }
        putTask(130, 130, 0, seconds * kMiB);
        putTask(141, 141, 0, seconds * kMiB);
        putTask(150, 150, 0, seconds * 3072 * kMiB);
    };
    tasks(0);
    putTask(140, 140, 100 * kMiB, 100 * kMiB);

    std::vector<ValueGetterService> getters;
    for (const Row& row : rows) {
        writeServiceConfig(row.what, row.groups);
        getters.emplace_back(row.what, row.resource);
    }
    waitForEarlyInASecond();
    std::thread kernel([&tasks] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // 1.5 s and 0.9 s of CPU time over the pause of a little more than 3 s.
        putGroup("cpu/a", 1000 + 1503000000, 0, {});
        putGroup("cpu/b", 2000 + 902000000, 0, {});
        tasks(kSeconds);
        removeTask(140);
    });
    const std::vector<double> values = measureTogether(getters);
    kernel.join();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        if (rows[i].resource == ZANTOPERFEVENT_RESOURCE_CPU) {
            // The interval runs a little past 3 s on a loaded machine, which lowers the
            // fractions a little; leaving out a factor would be far off.
            EXPECT_NEAR(values[i], rows[i].expected, 0.5);
        } else {
            EXPECT_EQ(values[i], rows[i].expected);
        }
    }
}

// Which files each resource opens, as inotify sees them: every resource reads only what its
// figure comes from. The three measure at once, each with a group and a process of its own.
TEST_F(FakeServiceTest, EachResourceOpensOnlyTheFilesOfItsFigure) {
    putGroup("only/memory", 1000, kMiB, {161});
    putGroup("only/cpu", 1000, kMiB, {162});
    putGroup("only/io", 1000, kMiB, {163});
    for (const int task : {161, 162, 163}) {
        putTask(task, task, 0, 0);
        ASSERT_TRUE(zpe::test::writeTextFile("/proc/" + std::to_string(task) + "/smaps_rollup",
                                             "Pss: 4 kB\n"));
    }
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    std::map<int, std::string> watched;  // watch descriptor: directory
    for (const char* what : {"memory", "cpu", "io"}) {
        for (const std::string& dir : {"/sys/fs/cgroup/cpuacct/only/" + std::string(what),
                                       "/sys/fs/cgroup/memory/only/" + std::string(what)}) {
            watched[inotify_add_watch(watcher, dir.c_str(), IN_OPEN)] = dir;
        }
    }
    for (const int task : {161, 162, 163}) {
        const std::string dir = "/proc/" + std::to_string(task);
        watched[inotify_add_watch(watcher, dir.c_str(), IN_OPEN)] = dir;
    }
    std::vector<ValueGetterService> getters;
    const std::pair<const char*, ZANTOPERFEVENT_RESOURCE_TYPE> services[] = {
        {"only-memory", ZANTOPERFEVENT_RESOURCE_MEMORY},
        {"only-cpu", ZANTOPERFEVENT_RESOURCE_CPU},
        {"only-io", ZANTOPERFEVENT_RESOURCE_DISK_IO},
    };
    for (const auto& [service, resource] : services) {
        writeServiceConfig(service, {std::string("only/") + (service + 5)});
        getters.emplace_back(service, resource);
    }
    measureTogether(getters);

    // inotify merges an event with an identical one still unread, so the files count once.
    std::set<std::string> opened;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(watcher, buffer, sizeof(buffer))) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opened.insert(watched[event->wd] + "/" + (event->len > 0 ? event->name : ""));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watcher);
    EXPECT_EQ(opened, (std::set<std::string>{
                          "/sys/fs/cgroup/memory/only/memory/memory.stat",
                          "/sys/fs/cgroup/cpuacct/only/cpu/cpuacct.usage",
                          "/sys/fs/cgroup/cpuacct/only/io/tasks",
                          "/proc/163/status",  // the process of a thread id of the tasks file
                          "/proc/163/io",
                      }));
}

// --- Real control groups ------------------------------------------------------------------

// The body of a writing child: four threads, of which one writes `bytes` to `file`, synced,
// a second after go, inside the I/O pause.
[[noreturn]] void writeAfterGo(const ChildProcess::Channel& channel, const std::string& file,
                               size_t bytes) {
    std::vector<std::thread> idle;
    idle.reserve(3);
    for (int i = 0; i < 3; ++i) {
        idle.emplace_back([] {
            for (;;) {
                pause();
            }
        });
    }
    channel.ready();
    channel.waitForGo();
    sleep(1);
    zpe::test::writeSynced(file, bytes);
    for (;;) {
        pause();
    }
}

// Groups of the test's own beneath the group that it runs in, in both the cpuacct and the
// memory hierarchy, so that it stays inside the accounting it runs under. Every directory
// that it creates is removed again, also when a test fails.
class RealCgroupServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string cpuacct;
        std::string memory;
        if (!ownGroups(cpuacct, memory)) {
            GTEST_SKIP() << "no version-1 cpuacct and memory hierarchies in /proc/self/cgroup";
        }
        // One relative name must lie beneath both of the test's own groups.
        const std::string* base = nullptr;
        if (isBeneath(memory, cpuacct)) {
            base = &memory;
        } else if (isBeneath(cpuacct, memory)) {
            base = &cpuacct;
        } else {
            GTEST_SKIP() << "the test's cpuacct group " << cpuacct << " and memory group " << memory
                         << " have no common name beneath both";
        }
        _name = base->substr(1) + (base->size() > 1 ? "/" : "") + "zpe-service-test-" +
                std::to_string(getpid());
        for (const char* hierarchy : {"cpuacct", "memory"}) {
            if (!makeGroup(std::string("/sys/fs/cgroup/") + hierarchy + "/" + _name)) {
                GTEST_SKIP() << "cannot create the control group " << hierarchy << ":" << _name;
            }
        }
    }
    void TearDown() override {
        // The children have ended with the test body, so the groups are empty.
        for (auto dir = _created.rbegin(); dir != _created.rend(); ++dir) {
            EXPECT_EQ(rmdir(dir->c_str()), 0)
                << "cannot remove " << *dir << ": " << strerror(errno);
        }
    }
    // Moves the whole process `pid` into the test's groups.
    void moveIn(pid_t pid) const {
        for (const char* hierarchy : {"cpuacct", "memory"}) {
            std::ofstream procs(std::string("/sys/fs/cgroup/") + hierarchy + "/" + _name +
                                "/cgroup.procs");
            procs << pid << std::endl;
            ASSERT_TRUE(procs) << "cannot move " << pid << " into " << hierarchy;
        }
    }

    // The group's rss in bytes, as its memory.stat shows it; 0 when it cannot be read.
    uint64_t groupRss() const {
        std::ifstream stat("/sys/fs/cgroup/memory/" + _name + "/memory.stat");
        std::string key;
        uint64_t value = 0;
        while (stat >> key >> value) {
            if (key == "rss") {
                return value;
            }
        }
        return 0;
    }

    std::string _name;

  private:
    static bool ownGroups(std::string& ret_cpuacct, std::string& ret_memory) {
        std::ifstream in("/proc/self/cgroup");
        bool cpuacct = false;
        bool memory = false;
        for (std::string line; std::getline(in, line);) {
            const size_t first = line.find(':');
            const size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) {
                continue;
            }
            std::istringstream controllers(line.substr(first + 1, second - first - 1));
            for (std::string controller; std::getline(controllers, controller, ',');) {
                if (controller == "cpuacct") {
                    ret_cpuacct = line.substr(second + 1);
                    cpuacct = true;
                } else if (controller == "memory") {
                    ret_memory = line.substr(second + 1);
                    memory = true;
                }
            }
        }
        return cpuacct && memory;
    }
    static bool isBeneath(const std::string& path, const std::string& ancestor) {
        return ancestor == "/" || path == ancestor ||
               path.compare(0, ancestor.size() + 1, ancestor + "/") == 0;
    }
    // mkdir -p, noting what it creates; another test may make or remove a shared parent
    // at the same time, hence the retries.
    bool makeGroup(const std::string& path) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            bool ok = true;
            for (size_t slash = path.find('/', 1); ok; slash = path.find('/', slash + 1)) {
                const std::string dir = path.substr(0, slash);
                if (mkdir(dir.c_str(), 0755) == 0) {
                    _created.push_back(dir);
                } else if (errno != EEXIST) {
                    ok = false;
                }
                if (slash == std::string::npos) {
                    break;
                }
            }
            if (ok) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> _created;
};

TEST_F(RealCgroupServiceTest, MeasuresTheCpuMemoryAndIoOfItsChildren) {
    zpe::test::ScratchDisk disk;
    constexpr size_t kTouched = 32 * kMiB;
    constexpr size_t kWritten = 12 * kMiB;
    ChildProcess busy([](const ChildProcess::Channel& channel) {
        channel.waitForGo();
        zpe::test::spinForever();
    });
    ChildProcess holder([](const ChildProcess::Channel& channel) {
        channel.waitForGo();  // allocate only once inside the group, where it is charged
        void* block =
            mmap(nullptr, kTouched, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED) {
            memset(block, 0x5a, kTouched);
        }
        channel.ready();
    });
    const std::string file = disk.dir() + "/written";
    ChildProcess writer(
        [&](const ChildProcess::Channel& channel) { writeAfterGo(channel, file, kWritten); });
    writer.waitReady();
    for (const ChildProcess* child : {&busy, &holder, &writer}) {
        moveIn(child->pid());
    }
    writeServiceConfig("zpetest", {_name});
    holder.go();
    holder.waitReady();
    // The kernel folds its per-processor counts into memory.stat lazily, once enough changes
    // have gathered or every 2 s, so the holder's pages may show there only a moment later.
    for (int i = 0; i < 200 && groupRss() < kTouched; ++i) {
        usleep(50 * 1000);
    }
    ValueGetterService memory("zpetest", ZANTOPERFEVENT_RESOURCE_MEMORY);
    const double mebibytes = memory.GetValue();
    EXPECT_GE(mebibytes, 32.0);
    EXPECT_LT(mebibytes, 32.0 + 64.0);

    std::vector<ValueGetterService> rates;
    rates.emplace_back("zpetest", ZANTOPERFEVENT_RESOURCE_CPU);
    rates.emplace_back("zpetest", ZANTOPERFEVENT_RESOURCE_DISK_IO);
    busy.go();
    writer.go();
    CpuAround around;
    const std::vector<double> values = measureWatchingCpu(rates, busy, {&holder, &writer}, around);

    // One processor busy, of all configured.
    expectCpuFigureFollows(values[0], around);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no loop-mounted ext4 here: writes to tmpfs never count in write_bytes";
    }
    // 12 MiB over 3 or 4 whole seconds; counted once per thread it would be 4 times that.
    EXPECT_GE(values[1], 12.0 / 4 * 0.9);
    EXPECT_LE(values[1], 12.0 / 3 * 1.2);
}

// A host with only the unified hierarchy: in the private root, a tmpfs over /sys/fs/cgroup
// hides the version-1 hierarchies and cgroup2 is mounted there. This kernel keeps the
// memory controller in version 1, but every unified group has cpu.stat and cgroup.procs.
// Two groups of the test's own beneath the one it runs in, removed again afterwards.
class RealCgroup2ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!_hideV1.mounted() || mount("zpe-cgroup2", kRoot, "cgroup2", 0, nullptr) != 0) {
            GTEST_SKIP() << "cannot mount cgroup2 over a tmpfs at /sys/fs/cgroup";
        }
        _unifiedMounted = true;
        std::string own;
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 3, "0::") == 0) {
                own = line.substr(3);
            }
        }
        if (own.empty()) {
            GTEST_SKIP() << "the test runs in no group of the unified hierarchy";
        }
        const std::string base = own == "/" ? "" : own.substr(1) + "/";
        for (const char* part : {"cpu", "io"}) {
            const std::string name =
                base + "zpe-service-v2-" + std::to_string(getpid()) + "-" + part;
            if (mkdir((std::string(kRoot) + "/" + name).c_str(), 0755) != 0) {
                GTEST_SKIP() << "cannot create the unified group " << name << ": "
                             << strerror(errno);
            }
            _groups.push_back(name);
        }
    }
    void TearDown() override {
        // The children have ended with the test body; a group that the kernel still counts
        // as busy for a moment is tried again.
        for (const std::string& group : _groups) {
            const std::string dir = std::string(kRoot) + "/" + group;
            int result = -1;
            for (int attempt = 0; attempt < 50 && result != 0; ++attempt) {
                result = rmdir(dir.c_str());
                if (result != 0) {
                    usleep(20 * 1000);
                }
            }
            EXPECT_EQ(result, 0) << "cannot remove " << dir << ": " << strerror(errno);
        }
        if (_unifiedMounted) {
            umount2(kRoot, MNT_DETACH);
        }
    }
    void moveIn(size_t group, pid_t pid) const {
        std::ofstream procs(std::string(kRoot) + "/" + _groups[group] + "/cgroup.procs");
        procs << pid << std::endl;
        ASSERT_TRUE(procs) << "cannot move " << pid << " into " << _groups[group];
    }

    static constexpr const char* kRoot = "/sys/fs/cgroup";
    zpe::test::TmpfsOver _hideV1{kRoot};
    bool _unifiedMounted = false;
    std::vector<std::string> _groups;  // names below the unified root: a CPU and an I/O group
};

TEST_F(RealCgroup2ServiceTest, MeasuresTheCpuAndIoOfItsChildren) {
    zpe::test::ScratchDisk disk;
    constexpr size_t kWritten = 12 * kMiB;
    ChildProcess busy([](const ChildProcess::Channel& channel) {
        channel.waitForGo();
        zpe::test::spinForever();
    });
    const std::string file = disk.dir() + "/written";
    ChildProcess writer(
        [&](const ChildProcess::Channel& channel) { writeAfterGo(channel, file, kWritten); });
    writer.waitReady();
    moveIn(0, busy.pid());
    moveIn(1, writer.pid());
    writeServiceConfig("zpetest2", _groups);

    // cgroup.procs lists processes, not threads: the writer once.
    Cgroup group;
    group.processCgroup(_groups[1]);
    EXPECT_EQ(group._tasks, std::vector<int32_t>{writer.pid()});

    std::vector<ValueGetterService> rates;
    rates.emplace_back("zpetest2", ZANTOPERFEVENT_RESOURCE_CPU);
    rates.emplace_back("zpetest2", ZANTOPERFEVENT_RESOURCE_DISK_IO);
    busy.go();
    writer.go();
    CpuAround around;
    const std::vector<double> values = measureWatchingCpu(rates, busy, {&writer}, around);

    // One processor busy, of all configured.
    expectCpuFigureFollows(values[0], around);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no loop-mounted ext4 here: writes to tmpfs never count in write_bytes";
    }
    // 12 MiB over 3 or 4 whole seconds.
    EXPECT_GE(values[1], 12.0 / 4 * 0.9);
    EXPECT_LE(values[1], 12.0 / 3 * 1.2);
}

}  // namespace
