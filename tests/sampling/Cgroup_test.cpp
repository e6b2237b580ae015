#include <zantoperfevent/Cgroup.h>

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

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
