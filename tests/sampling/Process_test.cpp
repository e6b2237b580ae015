#include <zantoperfevent/Process.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/ScratchMount.h"

namespace {

using zpe::test::ChildProcess;
using namespace std::string_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number of the line "key: N" of a /proc file, as the test reads it for itself.
uint64_t procValue(const std::string& path, const std::string& key) {
    std::istringstream lines(readWholeFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::stoull(line.substr(key.size() + 1));
        }
    }
    ADD_FAILURE() << "no " << key << " in " << path;
    return 0;
}

// Names the calling process through its /proc/PID/comm, which only the process itself may
// write.
void nameSelf(const std::string& name) {
    const std::string path = "/proc/" + std::to_string(getpid()) + "/comm";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
        _exit(126);
    }
    close(fd);
}

// Spends `seconds` of CPU time of the calling process.
void spendCpu(double seconds) {
    timespec used{};
    do {
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    } while (static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9 < seconds);
}

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool notAfter(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// --- Real processes -----------------------------------------------------------------------

TEST(ProcessTest, FirstSampleTakesTheTotalsOfAWritingProcessAndStartsTheInterval) {
    zpe::test::ScratchDisk disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << "no loop-mounted ext4 here: writes to tmpfs never count in write_bytes";
    }
    constexpr size_t kWritten = 4 * kMiB;
    const std::string file = disk.dir() + "/written";
    ChildProcess writer([&](const ChildProcess::Channel& channel) {
        zpe::test::writeSynced(file, kWritten);
        channel.ready();
    });
    writer.waitReady();
    const std::string io = "/proc/" + std::to_string(writer.pid()) + "/io";

    Process process;
    const timespec before = monotonicNow();
    EXPECT_TRUE(process.processPid(writer.pid()));
    const timespec after = monotonicNow();

    EXPECT_EQ(process._pid, writer.pid());
    EXPECT_EQ(process._cpuFraction, 0);
    EXPECT_GE(process._writeBytes, kWritten);
    EXPECT_EQ(process._writeBytes, procValue(io, "write_bytes"));
    EXPECT_EQ(process._readBytes, procValue(io, "read_bytes"));
    EXPECT_TRUE(notAfter(before, process._startTime) && notAfter(process._startTime, after));
}

TEST(ProcessTest, BusyProcessUsesAboutOneProcessor) {
    ChildProcess busy([](const ChildProcess::Channel& channel) {
        channel.ready();
        zpe::test::spinForever();
    });
    busy.waitReady();
    // What the child really used, from its CPU-time clock, around and between the samples: a
    // loaded machine gives it less than its processor, and the figure must follow.
    clockid_t childClock{};
    ASSERT_EQ(clock_getcpuclockid(busy.pid(), &childClock), 0);
    const auto cpuNs = [childClock] {
        timespec used{};
        clock_gettime(childClock, &used);
        return used.tv_sec * 1000000000LL + used.tv_nsec;
    };
    const auto nowNs = [] {
        const timespec now = monotonicNow();
        return now.tv_sec * 1000000000LL + now.tv_nsec;
    };
    const long long startNs = nowNs();
    const long long cpuBeforeFirst = cpuNs();
    Process process;
    process.processPid(busy.pid());
    const long long cpuAfterFirst = cpuNs();
    const long long afterFirstNs = nowNs();
    const uint64_t baseTicks = process._cpuTime;
    sleep(1);
    const long long beforeSecondNs = nowNs();
    const long long cpuBeforeSecond = cpuNs();
    process.processPid(busy.pid());
    const long long cpuAfterSecond = cpuNs();
    const long long endNs = nowNs();

    // The stat file shows user and system time in whole ticks each, and the kernel adds a
    // running process's time to its total only at its own tick (100 Hz at the coarsest), so
    // a reading lies up to three ticks below the clock.
    const long long threeTicksNs = 3 * static_cast<long long>(Process::JIFF_TO_NSEC);
    const long long leastUsed = cpuBeforeSecond - cpuAfterFirst - threeTicksNs;
    const long long mostUsed = cpuAfterSecond - cpuBeforeFirst + threeTicksNs;
    EXPECT_GE(process._cpuFraction, leastUsed * 1000 / (endNs - startNs));
    EXPECT_LE(process._cpuFraction, mostUsed * 1000 / (beforeSecondNs - afterFirstNs));
    EXPECT_GT(process._cpuFraction, 0);
    EXPECT_LT(process._cpuFraction, 1100);
    EXPECT_GT(process._cpuTime, baseTicks);
}

TEST(ProcessTest, MemoryIsTheSumOfTheProportionalSetSizes) {
    constexpr size_t kTouched = 32 * kMiB;
    ChildProcess holder([](const ChildProcess::Channel& channel) {
        void* block =
            mmap(nullptr, kTouched, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED) {
            memset(block, 0x5a, kTouched);
        }
        channel.ready();
    });
    holder.waitReady();
    const std::string dir = "/proc/" + std::to_string(holder.pid());
    Process process;
    const uint64_t rollupBefore = procValue(dir + "/smaps_rollup", "Pss");
    process.processPid(holder.pid());
    const uint64_t rollupAfter = procValue(dir + "/smaps_rollup", "Pss");

    // smaps_rollup sums the same Pss lines in the kernel, but each mapping's line is rounded
    // down to whole kB: so they agree within 1 kB per mapping. Both rollups are taken, as the
    // pages that this process writes after the fork stop being shared with the child, which
    // raises the child's Pss meanwhile. Counting "Pss_Dirty:" as well would add the 32 MiB of
    // dirty anonymous memory a second time.
    const std::string smaps = readWholeFile(dir + "/smaps");
    const std::regex mappingHeader("[0-9a-f]+-[0-9a-f]+ .*");
    uint64_t mappings = 0;
    std::istringstream lines(smaps);
    for (std::string line; std::getline(lines, line);) {
        mappings += std::regex_match(line, mappingHeader) ? 1 : 0;
    }
    EXPECT_GE(process._memory, kTouched);
    EXPECT_LE(process._memory / 1024, rollupAfter + mappings);
    EXPECT_GE(process._memory / 1024 + mappings, rollupBefore);
}

uint64_t countMappings(const std::string& smaps) {
    const std::regex mappingHeader("[0-9a-f]+-[0-9a-f]+ .*");
    uint64_t mappings = 0;
    std::istringstream lines(smaps);
    for (std::string line; std::getline(lines, line);) {
        mappings += std::regex_match(line, mappingHeader) ? 1 : 0;
    }
    return mappings;
}

// The two ways to the Pss total agree on real processes: smaps_rollup where the kernel has
// it, and the sum of smaps' lines where it does not, which this test brings about by
// putting a copy of the process's real smaps into a /proc of literal files. Each mapping's
// line is rounded down to whole kB, so the sum is at most the rollup and short of it by
// less than 1 kB per mapping. Pss moves a little as other processes map and unmap the same
// pages, so the rollup is taken just before and just after the copy.
TEST(ProcessTest, RollupAndSummedSmapsAgreeWithinOneKilobytePerMapping) {
    ChildProcess sleeper([](const ChildProcess::Channel& channel) {
        channel.ready();
        execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
    });
    // Pages of alternating protection, each a mapping of its own, half of them written.
    ChildProcess mapper([](const ChildProcess::Channel& channel) {
        constexpr int kPages = 400;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        auto* block = static_cast<char*>(mmap(nullptr, page * kPages, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (block != MAP_FAILED) {
            for (int i = 0; i < kPages; ++i) {
                if (i % 4 < 2) {
                    block[page * i] = 1;
                }
                if (i % 2 == 1) {
                    mprotect(block + page * i, page, PROT_READ);
                }
            }
        }
        channel.ready();
    });
    sleeper.waitReady();
    mapper.waitReady();
    // Until the sleeper's exec has finished: its memory before is the test's own copy.
    const std::string sleeperExe = "/proc/" + std::to_string(sleeper.pid()) + "/exe";
    for (int attempt = 0; attempt < 500; ++attempt) {
        char target[4096] = {};
        const ssize_t length = readlink(sleeperExe.c_str(), target, sizeof(target) - 1);
        if (length > 6 && std::string(target, length).rfind("/sleep") == size_t(length) - 6) {
            break;
        }
        usleep(10 * 1000);
    }
    for (const ChildProcess* child : {&sleeper, &mapper}) {
        const std::string dir = "/proc/" + std::to_string(child->pid());
        SCOPED_TRACE(dir);
        Process rollup;
        rollup.processPid(child->pid());
        const std::string smaps = readWholeFile(dir + "/smaps");
        Process rollupAfter;
        rollupAfter.processPid(child->pid());
        const uint64_t mappings = countMappings(smaps);
        ASSERT_GT(mappings, 0u);
        const zpe::test::TmpfsOver fakeProc("/proc");
        ASSERT_TRUE(fakeProc.mounted());
        ASSERT_TRUE(zpe::test::writeTextFile(dir + "/smaps", smaps));
        Process summed;
        summed._pid = child->pid();
        EXPECT_TRUE(summed.parseSmaps());
        EXPECT_LE(summed._memory, std::max(rollup._memory, rollupAfter._memory));
        EXPECT_GE(summed._memory / 1024 + mappings,
                  std::min(rollup._memory, rollupAfter._memory) / 1024);
    }
}

// Names as the kernel shows them in the stat record, with the name the sampler keeps. The
// CPU time must come from the fields after the name, however the name looks.
TEST(ProcessTest, NameRunsToTheLastParenthesisAndTheCpuFieldsFollowIt) {
    char exePath[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exePath, sizeof(exePath) - 1), 0);
    const std::string exeName = strrchr(exePath, '/') + 1;
    const struct {
        const char* comm;
        std::string expected;
    } cases[] = {
        {"abcdefghijklmn", "abcdefghijklmn"},  // 14 characters: the kernel's whole name
        {"abcdefghijklmno", exeName},          // 15: maybe cut, so the executable's name
        {"x) R 1 2 3", "x) R 1 2 3"},
        {"two\nlines) 9 9", "two\nlines) 9 9"},
    };
    constexpr double kSpent = 0.2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        ChildProcess child([&](const ChildProcess::Channel& channel) {
            nameSelf(c.comm);
            spendCpu(kSpent);
            channel.ready();
        });
        child.waitReady();
        Process process;
        process.processPid(child.pid());
        EXPECT_EQ(process._name, c.expected);
        const double cpuSeconds =
            static_cast<double>(process._cpuTime * Process::JIFF_TO_NSEC) * 1e-9;
        EXPECT_GT(cpuSeconds, kSpent * 0.7);
        EXPECT_LT(cpuSeconds, kSpent + 0.3);
    }
}

// The web API's CGI program runs under the name "zantoscgi"; the sampler names it after the
// program file that its command line starts.
TEST(ProcessTest, ZantoscgiIsNamedAfterItsCommandLine) {
    const struct {
        const char* firstArgument;
        const char* expected;
    } cases[] = {
        {"/srv/app/worker", "worker"},
        {"/srv/app/worker run", "worker "},  // one argument holding a blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstArgument);
        ChildProcess cgi([&](const ChildProcess::Channel& channel) {
            dup2(channel.readyDescriptor(), STDOUT_FILENO);
            char* const argv[] = {const_cast<char*>(c.firstArgument), nullptr};
            // 15 characters, as if the kernel had cut a longer name.
            char* const envp[] = {const_cast<char*>("ZANTOSCGI_COMM=zantoscgi-longe"), nullptr};
            execve(ZPE_TEST_ZANTOSCGI, argv, envp);
            _exit(127);
        });
        cgi.waitReady();
        Process process;
        process.processPid(cgi.pid());
        EXPECT_EQ(process._name, c.expected);
    }
}

TEST(ProcessTest, GoneProcessChangesNothing) {
    pid_t gone = 0;
    {
        ChildProcess child([](const ChildProcess::Channel&) {});
        gone = child.pid();
    }
    Process process;
    process._name = "kept";
    process._cpuTime = 7;
    process._memory = 8;
    process._readBytes = 9;
    EXPECT_TRUE(process.processPid(gone));
    EXPECT_EQ(process._name, "kept");
    EXPECT_EQ(process._cpuTime, 7u);
    EXPECT_EQ(process._memory, 8u);
    EXPECT_EQ(process._readBytes, 9u);
    EXPECT_FALSE(process.parseStat());
    EXPECT_FALSE(process.parseSmaps());
    EXPECT_FALSE(process.parseIO());
}

// --- Literal /proc files ------------------------------------------------------------------

// A tmpfs over /proc holding the files of one made-up process.
class FakeProcTest : public ::testing::Test {
  protected:
    static constexpr int kPid = 4242;

    void SetUp() override {
        if (!_proc.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs over /proc";
        }
    }
    static void put(const std::string& file, const std::string& content) {
        ASSERT_TRUE(zpe::test::writeTextFile(path(file), content));
    }
    static std::string path(const std::string& file) {
        return "/proc/" + std::to_string(kPid) + "/" + file;
    }
    // A stat record with `name`, utime 100 and stime 50.
    static std::string statRecord(const std::string& name) {
        return std::to_string(kPid) + " (" + name +
               ") S 1 4242 4242 0 -1 4194560 300 0 0 0 100 50 0 0 20 0 1 0 1000 10000 200\n";
    }

    zpe::test::TmpfsOver _proc{"/proc"};
};

TEST_F(FakeProcTest, LongNameIsReplacedByTheExecutablesAndZantoscgiByItsCommandLine) {
    const struct {
        const char* exeTarget;  // null: no executable link
        std::string cmdline;
        const char* expected;
    } cases[] = {
        {"/usr/sbin/abcdefghijklmnopq", "", "abcdefghijklmnopq"},
        {nullptr, "", "abcdefghijklmno"},
        {"zantoscgi", "/srv/app/worker\0--fast\0"s, "worker"},
        // A live process always shows at least the NUL of its first argument; only this
        // literal file can show an empty command line.
        {"/usr/lib/zanto/zantoscgi", "", "zantoscgi"},
    };
    put("stat", statRecord("abcdefghijklmno"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        unlink(path("exe").c_str());
        if (c.exeTarget != nullptr) {
            ASSERT_EQ(symlink(c.exeTarget, path("exe").c_str()), 0);
        }
        put("cmdline", c.cmdline);
        Process process;
        process._pid = kPid;
        EXPECT_TRUE(process.parseStat());
        EXPECT_EQ(process._name, c.expected);
        EXPECT_EQ(process._cpuTime, 150u);
    }
}

// smaps_rollup is read where it exists, and smaps only where it does not: a rollup that
// exists but cannot be read is a failure, not a reason to read the other file.
TEST_F(FakeProcTest, RollupIsReadWhereItExistsAndSmapsOnlyWhereItIsMissing) {
    const char* const kSmaps = "00400000-00401000 r-xp 00000000 08:01 12 /bin/sh\nPss: 4 kB\n";
    const char* const kRollup =
        "00400000-7ffd2000 ---p 00000000 00:00 0 [rollup]\n"
        "Rss:                  24 kB\n"
        "Pss:                  17 kB\n"
        "Pss_Dirty:            12 kB\n"
        "Pss_Anon:             12 kB\n"
        "Pss_File:              5 kB\n"
        "SwapPss:               2 kB\n";
    const struct {
        const char* why;
        const char* rollup;  // null: missing; "/": a directory, which cannot be read
        const char* smaps;   // null: missing
        bool expectedResult;
        uint64_t expectedBytes;
    } cases[] = {
        {"the rollup wins", kRollup, kSmaps, true, 17 * uint64_t{1024}},
        {"the rollup alone", kRollup, nullptr, true, 17 * uint64_t{1024}},
        {"no rollup: the sum of smaps", nullptr, kSmaps, true, 4 * uint64_t{1024}},
        {"an empty rollup (a kernel thread)", "", kSmaps, true, 0},
        {"an unreadable rollup", "/", kSmaps, false, 99},
        {"neither", nullptr, nullptr, false, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        unlink(path("smaps").c_str());
        unlink(path("smaps_rollup").c_str());
        rmdir(path("smaps_rollup").c_str());
        if (c.rollup != nullptr && std::string(c.rollup) == "/") {
            ASSERT_EQ(mkdir(path("smaps_rollup").c_str(), 0755), 0);
        } else if (c.rollup != nullptr) {
            put("smaps_rollup", c.rollup);
        }
        if (c.smaps != nullptr) {
            put("smaps", c.smaps);
        }
        Process process;
        process._pid = kPid;
        process._memory = 99;
        EXPECT_EQ(process.parseSmaps(), c.expectedResult);
        EXPECT_EQ(process._memory, c.expectedBytes);
    }
    unlink(path("smaps").c_str());
    rmdir(path("smaps_rollup").c_str());
}

TEST_F(FakeProcTest, ClearMakesTheNextSampleABaseAgain) {
    put("stat", statRecord("sh"));
    put("smaps", "Pss: 4 kB\n");
    put("io", "read_bytes: 100\nwrite_bytes: 1000\n");
    Process process;
    process.processPid(kPid);
    put("io", "read_bytes: 400\nwrite_bytes: 1000\n");
    process.processPid(kPid);
    EXPECT_EQ(process._readBytes, 300u);  // a rate now: the samples are less than 1 s apart
    EXPECT_EQ(process._writeBytes, 0u);

    process.clear();
    EXPECT_EQ(process._pid, 0);
    EXPECT_TRUE(process._name.empty());
    EXPECT_EQ(process._startTime.tv_sec, 0);
    EXPECT_EQ(process._startTime.tv_nsec, 0);
    process.processPid(kPid);
    EXPECT_EQ(process._readBytes, 400u);  // a total again
    EXPECT_EQ(process._writeBytes, 1000u);
    EXPECT_EQ(process._memory, 4096u);
    EXPECT_EQ(process._cpuFraction, 0);
}

// --- The arithmetic of a measuring sample ------------------------------------------------

class JiffiesOf100Hz : public ::testing::Test {
  protected:
    void SetUp() override { Process::JIFF_TO_NSEC = 10000000; }
    void TearDown() override { Process::JIFF_TO_NSEC = _saved; }

  private:
    uint64_t _saved = Process::JIFF_TO_NSEC;
};

TEST_F(JiffiesOf100Hz, CpuFractionIsTicksOverTheIntervalInThousandthsOfAProcessor) {
    const struct {
        timespec start, now;
        uint64_t baseTicks, ticks;
        int32_t expected;
    } cases[] = {
        {{100, 0}, {103, 0}, 1000, 1150, 500},  // 1.5 s of CPU in 3 s
        {{100, 500000000}, {101, 0}, 0, 50, 1000},
        {{100, 0}, {100, 0}, 0, 50, 0},  // no time has passed
        {{100, 0}, {99, 0}, 0, 50, 0},   // a clock that went back
        {{100, 0}, {103, 0}, 1150, 1150, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Process process;
        process._startTime = c.start;
        process._cpuTime = c.baseTicks;
        process.countCpuFraction(c.now, c.ticks);
        EXPECT_EQ(process._cpuFraction, c.expected);
    }
}

TEST(ProcessArithmeticTest, IoRatesDivideByTheDifferenceOfTheSecondsParts) {
    const struct {
        timespec start, now;
        uint64_t expectedRead, expectedWrite;
    } cases[] = {
        {{100, 0}, {103, 0}, 2000, 1000},
        {{100, 900000000}, {103, 800000000}, 2000, 1000},  // 2.9 s apart, divided by 3
        {{100, 0}, {102, 900000000}, 3000, 1500},          // 2.9 s apart, divided by 2
        {{100, 0}, {100, 900000000}, 6000, 3000},          // the same second counts as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedRead);
        Process process;
        process._startTime = c.start;
        process._readBytes = 1000;
        process._writeBytes = 2000;
        process.countIORate(c.now, 7000, 5000);
        EXPECT_EQ(process._readBytes, c.expectedRead);
        EXPECT_EQ(process._writeBytes, c.expectedWrite);
    }
}

}  // namespace
