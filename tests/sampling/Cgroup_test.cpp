#include <zantoperfevent/Cgroup.h>

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sampling/cgroup_test_support.h"
#include "support/ScratchMount.h"

namespace {

// A tmpfs over /sys/fs/cgroup holding literal control-group files.
class FakeCgroupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!_tree.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs over /sys/fs/cgroup";
        }
    }
    static void put(const std::string& hierarchy, const std::string& group, const std::string& file,
                    const std::string& content) {
        ASSERT_TRUE(zpe::test::writeTextFile(
            "/sys/fs/cgroup/" + hierarchy + "/" + group + "/" + file, content));
    }
    // A group in both hierarchies, as the kernel would show it.
    static void putGroup(const std::string& group, const std::string& usage,
                         const std::string& memoryStat, const std::string& tasks) {
        put("cpuacct", group, "cpuacct.usage", usage);
        put("memory", group, "memory.stat", memoryStat);
        put("cpuacct", group, "tasks", tasks);
    }

    zpe::test::TmpfsOver _tree{"/sys/fs/cgroup"};
};

constexpr const char* kMemoryStat =
    "cache 8192\nrss 4096\nrss_huge 2097152\nshmem 0\nmapped_file 0\ntotal_rss 999999\n";

TEST_F(FakeCgroupTest, FirstSampleReadsTheNestedGroupInBothHierarchies) {
    putGroup("svc/web", "123456789\n", kMemoryStat, "10\n11\n12\n");
    put("memory", "svc/web", "tasks", "99\n");  // ids come from cpuacct, not memory
    Cgroup group;
    EXPECT_TRUE(group.processCgroup("svc/web"));
    EXPECT_EQ(group._name, "svc/web");
    EXPECT_EQ(group._cpuUsage, 123456789u);
    EXPECT_EQ(group._cpuFraction, 0);
    EXPECT_EQ(group._memory, 4096u);
    EXPECT_EQ(group._tasks, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_FALSE(group._startTime.tv_sec == 0 && group._startTime.tv_nsec == 0);
}

TEST_F(FakeCgroupTest, SecondSampleRefreshesTheTasksAndMeasuresTheCpu) {
    putGroup("svc", "0\n", kMemoryStat, "10\n11\n");
    Cgroup group;
    group.processCgroup("svc");
    const timespec start = group._startTime;
    // At least 20 ms between the samples, so that the quotient below stays within 32 bits
    // however fast the machine; the exact arithmetic is driven directly further down.
    usleep(20 * 1000);
    putGroup("svc", "1500000000\n", "rss 8192\n", "11\n13\n14\n");
    const auto nsSince = [&start] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    };
    const long long before = nsSince();
    group.processCgroup("svc");
    const long long after = nsSince();
    EXPECT_EQ(group._cpuUsage, 1500000000u);
    // 1.5 s of CPU over the interval that the second sample measured, in thousandths.
    EXPECT_LE(group._cpuFraction, 1500000000LL * 1000 / before);
    EXPECT_GE(group._cpuFraction, 1500000000LL * 1000 / after);
    EXPECT_EQ(group._memory, 8192u);
    EXPECT_EQ(group._tasks, (std::vector<int32_t>{11, 13, 14}));
    EXPECT_EQ(group._startTime.tv_sec, start.tv_sec);
    EXPECT_EQ(group._startTime.tv_nsec, start.tv_nsec);
}

// Each file on its own: what the step returns and what it leaves in the fields.
TEST_F(FakeCgroupTest, EachFileIsReadByTheStandardConversionsOrLeftAlone) {
    const struct {
        const char* file;
        const char* content;  // null: the file is missing
        bool expectedResult;
        uint64_t expectedUsage;
        uint64_t expectedMemory;
        std::vector<int32_t> expectedTasks;
    } cases[] = {
        {"cpuacct.usage", "12abc\n", true, 12, 5, {1}},
        {"cpuacct.usage", "no digits\n", true, 0, 5, {1}},
        {"cpuacct.usage", "", false, 7, 5, {1}},
        {"cpuacct.usage", nullptr, false, 7, 5, {1}},
        {"memory.stat", "cache 1\nrss_huge 4096\n", true, 7, 4096, {1}},  // its first "rss" line
        {"memory.stat", "cache 1\n", true, 7, 5, {1}},
        {"memory.stat", "rss\n", false, 7, 5, {1}},
        {"memory.stat", nullptr, false, 7, 5, {1}},
        {"tasks", "", true, 7, 5, {}},
        {"tasks", "5\n\nabc\n4294967295\n6", true, 7, 5, {5, 0, 0, -1, 6}},
        {"tasks", nullptr, false, 7, 5, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + (c.content ? c.content : "(missing)"));
        const std::string hierarchy = std::string(c.file) == "memory.stat" ? "memory" : "cpuacct";
        const std::string path = "/sys/fs/cgroup/" + hierarchy + "/grp/" + c.file;
        unlink(path.c_str());
        if (c.content != nullptr) {
            put(hierarchy, "grp", c.file, c.content);
        }
        Cgroup group;
        group._name = "grp";
        group._cpuUsage = 7;
        group._memory = 5;
        group._tasks = {1};
        const std::string file = c.file;
        const bool result = file == "cpuacct.usage" ? group.parseCpuAcct()
                            : file == "memory.stat" ? group.parseMemory()
                                                    : group.parseTasks();
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_EQ(group._cpuUsage, c.expectedUsage);
        EXPECT_EQ(group._memory, c.expectedMemory);
        EXPECT_EQ(group._tasks, c.expectedTasks);
    }
}

TEST_F(FakeCgroupTest, MissingGroupKeepsTheFieldsButStartsTheInterval) {
    Cgroup group;
    group._cpuUsage = 7;
    group._memory = 5;
    group._tasks = {1};
    EXPECT_TRUE(group.processCgroup("gone"));
    EXPECT_EQ(group._cpuUsage, 7u);
    EXPECT_EQ(group._memory, 5u);
    EXPECT_EQ(group._tasks, std::vector<int32_t>{1});
    EXPECT_FALSE(group._startTime.tv_sec == 0 && group._startTime.tv_nsec == 0);

    // A name too long for a path is not cut into the name of another file.
    const std::string longName(4096, 'a');
    EXPECT_TRUE(group.processCgroup(longName));
    EXPECT_FALSE(group.parseCpuAcct());
    EXPECT_EQ(group._cpuUsage, 7u);
}

// --- Version 2, and hybrid hosts ---------------------------------------------------------

// The files of one group on each version, with equivalent figures: 123456 µs of CPU time
// then 1.5 s more, 4096 bytes of anonymous memory, processes 10, 11 and 12 then 11 and 13.
struct GroupFiles {
    std::string cpuBefore, cpuAfter, memoryStat, processesBefore, processesAfter;
};

const GroupFiles kV1Files{"123456000\n", "1623456000\n",
                          "cache 8192\nrss 4096\nrss_huge 2097152\ntotal_rss 999999\n",
                          "10\n11\n12\n", "11\n13\n"};
// usage_usec after other lines, and "anon" after the lines that only contain the word.
const GroupFiles kV2Files{
    "nr_periods 0\nusage_usec 123456\nuser_usec 100000\nsystem_usec 23456\n",
    "nr_periods 0\nusage_usec 1623456\nuser_usec 1600000\nsystem_usec 23456\n",
    "file 8192\nactive_anon 7777\ninactive_anon 8888\nanon_thp 2097152\nanon 4096\nkernel 512\n",
    "10\n11\n12\n", "11\n13\n"};

class CgroupVersionsTest : public zpe::test::FakeHierarchiesTest {
  protected:
    // The group's CPU time and process list: in version 1's cpuacct hierarchy, or, when
    // `unified` is given, below the unified mount there ("" for /sys/fs/cgroup itself).
    static void putCpu(const char* unified, const std::string& cpu, const std::string& processes) {
        if (unified == nullptr) {
            put("cpuacct/svc/cpuacct.usage", cpu);
            put("cpuacct/svc/tasks", processes);
        } else {
            put(std::string(unified) + "svc/cpu.stat", cpu);
            put(std::string(unified) + "svc/cgroup.procs", processes);
        }
    }
};

// Every host gives the same figures from its own files: version 1, version 2 only, and the
// two hybrids, each controller taken from wherever it is.
TEST_F(CgroupVersionsTest, EquivalentFilesGiveTheSameFiguresOnEveryHost) {
    using zpe::test::kMountTmpfsOverCgroupRoot;
    const std::string hybridMountinfo =
        std::string(kMountTmpfsOverCgroupRoot) + zpe::test::kMountUnifiedBelowV1;
    const struct {
        const char* host;
        std::string mountinfo;
        const char* cpuUnified;     // null: version 1's cpuacct
        const char* memoryUnified;  // null: version 1's memory
    } cases[] = {
        {"version 1", kMountTmpfsOverCgroupRoot, nullptr, nullptr},
        {"version 2 only", zpe::test::kMountUnifiedAtRoot, "", ""},
        {"hybrid, CPU in version 1, memory in version 2", hybridMountinfo, nullptr, "unified/"},
        {"hybrid, CPU in version 2, memory in version 1", hybridMountinfo, "unified/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        for (const char* dir : {"cpuacct", "memory", "unified", "svc"}) {
            std::filesystem::remove_all(std::string("/sys/fs/cgroup/") + dir);
        }
        mountinfo(c.mountinfo);
        const GroupFiles& cpuFiles = c.cpuUnified != nullptr ? kV2Files : kV1Files;
        putCpu(c.cpuUnified, cpuFiles.cpuBefore, cpuFiles.processesBefore);
        if (c.memoryUnified != nullptr) {
            put(std::string(c.memoryUnified) + "svc/memory.stat", kV2Files.memoryStat);
        } else {
            put("memory/svc/memory.stat", kV1Files.memoryStat);
        }
        findHierarchiesAgain();

        Cgroup group;
        EXPECT_TRUE(group.processCgroup("svc"));
        EXPECT_EQ(group._cpuUsage, 123456000u);
        EXPECT_EQ(group._memory, 4096u);
        EXPECT_EQ(group._tasks, (std::vector<int32_t>{10, 11, 12}));
        EXPECT_EQ(group._cpuFraction, 0);

        // The second sample: 1.5 s of CPU over the interval it measured, in thousandths.
        usleep(20 * 1000);
        putCpu(c.cpuUnified, cpuFiles.cpuAfter, cpuFiles.processesAfter);
        const timespec start = group._startTime;
        const auto nsSince = [&start] {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            return (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        };
        const long long before = nsSince();
        group.processCgroup("svc");
        const long long after = nsSince();
        EXPECT_EQ(group._cpuUsage, 1623456000u);
        EXPECT_LE(group._cpuFraction, 1500000000LL * 1000 / before);
        EXPECT_GE(group._cpuFraction, 1500000000LL * 1000 / after);
        EXPECT_EQ(group._tasks, (std::vector<int32_t>{11, 13}));
    }
}

// Version 2's files on their own: what each step returns and leaves in the fields.
TEST_F(CgroupVersionsTest, EachVersion2FileIsReadOrLeftAlone) {
    mountinfo(zpe::test::kMountUnifiedAtRoot);
    findHierarchiesAgain();
    const struct {
        const char* file;
        const char* content;  // null: the file is missing
        bool expectedResult;
        uint64_t expectedUsage;
        uint64_t expectedMemory;
        std::vector<int32_t> expectedTasks;
    } cases[] = {
        {"cpu.stat", "usage_usec 12\n", true, 12000, 5, {1}},
        {"cpu.stat", "user_usec 12\nusage_usec_extra 3\n", false, 7, 5, {1}},
        {"cpu.stat", "usage_usec\n", false, 7, 5, {1}},
        {"cpu.stat", nullptr, false, 7, 5, {1}},
        {"memory.stat", "anon_thp 4096\nactive_anon 1\n", true, 7, 5, {1}},  // no "anon" line
        {"memory.stat", "anon\n", false, 7, 5, {1}},
        {"memory.stat", "anon 0\n", true, 7, 0, {1}},
        {"memory.stat", nullptr, false, 7, 5, {1}},
        {"cgroup.procs", "", true, 7, 5, {}},
        {"cgroup.procs", "5\n6", true, 7, 5, {5, 6}},
        {"cgroup.procs", nullptr, false, 7, 5, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + (c.content ? c.content : "(missing)"));
        const std::string path = "/sys/fs/cgroup/grp/" + std::string(c.file);
        unlink(path.c_str());
        if (c.content != nullptr) {
            put(std::string("grp/") + c.file, c.content);
        }
        Cgroup group;
        group._name = "grp";
        group._cpuUsage = 7;
        group._memory = 5;
        group._tasks = {1};
        const std::string file = c.file;
        const bool result = file == "cpu.stat"      ? group.parseCpuAcct()
                            : file == "memory.stat" ? group.parseMemory()
                                                    : group.parseTasks();
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_EQ(group._cpuUsage, c.expectedUsage);
        EXPECT_EQ(group._memory, c.expectedMemory);
        EXPECT_EQ(group._tasks, c.expectedTasks);
    }
}

TEST(CgroupTest, CpuFractionIsTheUsageOverTheIntervalInThousandthsOfAProcessor) {
    const struct {
        timespec start, now;
        uint64_t baseUsage, usage;
        int32_t expected;
    } cases[] = {
        {{100, 0}, {103, 0}, 1000, 1000 + 1500000000, 500},  // 1.5 s of CPU in 3 s
        {{100, 0}, {103, 0}, 0, 12000000000, 4000},          // four processors busy
        {{100, 0}, {100, 0}, 0, 50, 0},                      // no time has passed
        {{100, 0}, {99, 999999999}, 0, 50, 0},               // a clock that went back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Cgroup group;
        group._startTime = c.start;
        group._cpuUsage = c.baseUsage;
        group.countCpuFraction(c.now, c.usage);
        EXPECT_EQ(group._cpuFraction, c.expected);
    }
}

TEST(CgroupTest, ClearAndCopy) {
    Cgroup group;
    group._name = "svc";
    group._cpuUsage = 1;
    group._cpuFraction = 2;
    group._memory = 3;
    group._startTime = {4, 5};
    group._secondPass = true;
    group._tasks = {6, 7};
    const Cgroup copy(group);
    group.clear();
    EXPECT_TRUE(group._name.empty());
    EXPECT_EQ(group._cpuUsage + group._memory, 0u);
    EXPECT_EQ(group._cpuFraction, 0);
    EXPECT_EQ(group._startTime.tv_sec + group._startTime.tv_nsec, 0);
    EXPECT_FALSE(group._secondPass);
    EXPECT_TRUE(group._tasks.empty());
    EXPECT_EQ(copy._name, "svc");
    EXPECT_EQ(copy._tasks, (std::vector<int32_t>{6, 7}));
    EXPECT_EQ(copy._startTime.tv_nsec, 5);
}

}  // namespace
