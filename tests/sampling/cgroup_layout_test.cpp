// Where the control-group sampler looks: a version-1 hierarchy where there is one, else the
// visible cgroup2 mount of mountinfo, at /sys/fs/cgroup or /sys/fs/cgroup/unified.

#include <zantoperfevent/Cgroup.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sampling/cgroup_test_support.h"

namespace {

using namespace zpe::test;

// Each place that a case may choose holds a CPU time of its own, so the figure read tells
// which place was chosen.
constexpr uint64_t kAtRoot = 1000;    // usage_usec 1
constexpr uint64_t kBelowV1 = 2000;   // usage_usec 2
constexpr uint64_t kInCpuAcctV1 = 3;  // cpuacct.usage 3
constexpr uint64_t kNowhere = 77;     // the field's value before, left alone

TEST_F(FakeHierarchiesTest, EachHostReadsFromItsOwnHierarchy) {
    const struct {
        const char* host;
        std::string mountinfo;  // empty: no mountinfo at all
        bool cpuacctDirectory;
        uint64_t expected;
    } cases[] = {
        {"version 2 only", kMountUnifiedAtRoot, false, kAtRoot},
        {"hybrid", std::string(kMountTmpfsOverCgroupRoot) + kMountCpuAcctV1 + kMountUnifiedBelowV1,
         false, kBelowV1},
        {"hybrid, with cpuacct in version 1",
         std::string(kMountTmpfsOverCgroupRoot) + kMountCpuAcctV1 + kMountUnifiedBelowV1, true,
         kInCpuAcctV1},
        {"version 1 wins over a unified root", kMountUnifiedAtRoot, true, kInCpuAcctV1},
        // A later mount at the point or above it hides an earlier one.
        {"unified mount hidden by a tmpfs over /sys/fs/cgroup",
         std::string(kMountUnifiedBelowV1) + kMountTmpfsOverCgroupRoot, false, kNowhere},
        {"unified root hidden by a tmpfs",
         std::string(kMountUnifiedAtRoot) + kMountTmpfsOverCgroupRoot, false, kNowhere},
        {"unified root over an earlier tmpfs",
         std::string(kMountTmpfsOverCgroupRoot) + kMountUnifiedBelowV1 + kMountUnifiedAtRoot, false,
         kAtRoot},
        {"a version-1 mount at the unified path",
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup cgroup rw,name=unified\n", false,
         kNowhere},
        {"cgroup2 elsewhere", "90 23 0:80 / /mnt/cgroup2 rw - cgroup2 cgroup2 rw\n", false,
         kNowhere},
        {"a line cut before its type", "30 23 0:26 / /sys/fs/cgroup rw shared:4 -\n", false,
         kNowhere},
        {"no mountinfo", "", false, kNowhere},
    };
    put("g/cpu.stat", "usage_usec 1\n");
    put("unified/g/cpu.stat", "usage_usec 2\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::filesystem::remove_all("/sys/fs/cgroup/cpuacct");
        std::filesystem::remove("/proc/self/mountinfo");
        if (c.cpuacctDirectory) {
            put("cpuacct/g/cpuacct.usage", "3\n");
        }
        if (!c.mountinfo.empty()) {
            mountinfo(c.mountinfo);
        }
        findHierarchiesAgain();
        Cgroup group;
        group._name = "g";
        group._cpuUsage = kNowhere;
        EXPECT_EQ(group.parseCpuAcct(), c.expected != kNowhere);
        EXPECT_EQ(group._cpuUsage, c.expected);
    }
}

// The hierarchies are found once, and again when a read fails: a host whose hierarchies
// change under a running process is followed at the next sample.
TEST_F(FakeHierarchiesTest, AReadThatFailsFindsTheHierarchiesAgain) {
    put("cpuacct/svc/cpuacct.usage", "5000\n");
    findHierarchiesAgain();
    Cgroup first;
    first.processCgroup("svc");
    EXPECT_EQ(first._cpuUsage, 5000u);

    // Version 1 goes away; the unified hierarchy is mounted in its place.
    const TmpfsOver unified("/sys/fs/cgroup");
    ASSERT_TRUE(unified.mounted());
    put("svc/cpu.stat", "usage_usec 6\n");
    mountinfo(std::string(kMountTmpfsOverCgroupRoot) + kMountUnifiedAtRoot);
    Cgroup second;
    second.processCgroup("svc");
    EXPECT_EQ(second._cpuUsage, 6000u);
}

// What the child of the real-cgroup2 test saw.
struct RealGroupSample {
    bool setUp = false;
    bool firstSample = false;
    bool secondSample = false;
    pid_t busy = 0;
    bool busyListed = false;
    uint64_t usageBefore = 0;  // cpu.stat's usage_usec, in ns, just before the second sample
    uint64_t usageAfter = 0;   // and just after it
    uint64_t sampled = 0;
    int32_t fraction = 0;
};

uint64_t usageNsOf(const std::string& cpuStat) {
    std::ifstream in(cpuStat);
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "usage_usec") {
            return value * 1000;
        }
    }
    return 0;
}

bool writeLine(const std::string& path, const std::string& line) {
    std::ofstream out(path);
    out << line << "\n";
    return static_cast<bool>(out.flush());
}

// In a cgroup namespace of its own, whose root is `group`, with that namespace's cgroup2
// mounted at /sys/fs/cgroup: makes the group "cpuacct" there, puts a busy process in it
// and samples it twice.
RealGroupSample sampleAGroupNamedCpuacct(const std::string& group) {
    RealGroupSample sample;
    if (!writeLine(group + "/cgroup.procs", "0") || unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zpe-cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0 ||
        mkdir("/sys/fs/cgroup/cpuacct", 0755) != 0) {
        return sample;
    }
    sample.busy = fork();
    if (sample.busy == 0) {
        for (volatile unsigned long spin = 0;; ++spin) {
        }
    }
    sample.setUp = writeLine("/sys/fs/cgroup/cpuacct/cgroup.procs", std::to_string(sample.busy));
    if (sample.setUp) {
        // A group that is nowhere makes the sampler look at the hierarchies again, past
        // what the process may have found before.
        Cgroup probe;
        probe.processCgroup("zpe-no-such-group");
        Cgroup sampled;
        sample.firstSample = sampled.processCgroup("cpuacct");
        usleep(300 * 1000);
        sample.usageBefore = usageNsOf("/sys/fs/cgroup/cpuacct/cpu.stat");
        sample.secondSample = sampled.processCgroup("cpuacct");
        sample.usageAfter = usageNsOf("/sys/fs/cgroup/cpuacct/cpu.stat");
        sample.sampled = sampled._cpuUsage;
        sample.fraction = sampled._cpuFraction;
        sample.busyListed = std::find(sampled._tasks.begin(), sampled._tasks.end(), sample.busy) !=
                            sampled._tasks.end();
    }
    kill(sample.busy, SIGKILL);
    waitpid(sample.busy, nullptr, 0);
    rmdir("/sys/fs/cgroup/cpuacct");
    return sample;
}

// On a real cgroup2 file system a group may be named after a version-1 controller: the
// directory /sys/fs/cgroup/cpuacct is then a group of the unified hierarchy, not the
// cpuacct hierarchy, and the sampler reads its CPU time from its cpu.stat. Fakes on a
// tmpfs cannot show this: only the file system's type tells the two apart.
TEST(RealCgroup2Test, AGroupNamedCpuacctIsAVersion2Group) {
    const std::string scratch = "/mnt/zpe-cgroup2";
    mkdir(scratch.c_str(), 0755);
    if (mount("zpe-cgroup2", scratch.c_str(), "cgroup2", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount cgroup2: " << std::strerror(errno);
    }
    // A group of the test's own, so that nothing is made beside the machine's groups.
    const std::string group = scratch + "/zpe-cgroup-test-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << std::strerror(errno);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const RealGroupSample sample = sampleAGroupNamedCpuacct(group);
        _exit(write(report[1], &sample, sizeof(sample)) == sizeof(sample) ? 0 : 1);
    }
    close(report[1]);
    RealGroupSample sample;
    const bool reported = read(report[0], &sample, sizeof(sample)) == sizeof(sample);
    close(report[0]);
    waitpid(child, nullptr, 0);
    rmdir(group.c_str());
    umount(scratch.c_str());
    ASSERT_TRUE(reported);
    ASSERT_TRUE(sample.setUp) << "cannot make the group cpuacct in a cgroup namespace";

    EXPECT_TRUE(sample.firstSample);
    EXPECT_TRUE(sample.secondSample);
    EXPECT_TRUE(sample.busyListed);
    EXPECT_GT(sample.sampled, 0u);
    EXPECT_GE(sample.sampled, sample.usageBefore);
    EXPECT_LE(sample.sampled, sample.usageAfter);
    EXPECT_GT(sample.fraction, 0);
}

}  // namespace
