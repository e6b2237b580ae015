// Where the control-group sampler looks: a version-1 hierarchy where there is one, else the
// visible cgroup2 mount of mountinfo, at /sys/fs/cgroup or /sys/fs/cgroup/unified.

#include <zantoperfevent/Cgroup.h>

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
