#ifndef ZPE_TESTS_SAMPLING_CGROUP_TEST_SUPPORT_H
#define ZPE_TESTS_SAMPLING_CGROUP_TEST_SUPPORT_H

// Hosts of either control-group version, made of literal files: a tmpfs over
// /sys/fs/cgroup holds the groups' files, and a tmpfs over /proc holds the self/mountinfo
// that such a host would show, so that the sampler finds its hierarchies where the case
// says they are.

#include <zantoperfevent/Cgroup.h>

#include <gtest/gtest.h>

#include <string>

#include "support/ScratchMount.h"

namespace zpe::test {

// mountinfo lines of the mounts that matter, as the kernel prints them.
inline constexpr const char* kMountTmpfsOverCgroupRoot =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
inline constexpr const char* kMountCpuAcctV1 =
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime shared:10 - cgroup cgroup rw,cpuacct\n";
inline constexpr const char* kMountUnifiedAtRoot =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
inline constexpr const char* kMountUnifiedBelowV1 =
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:5 master:1 - cgroup2 cgroup2 rw\n";

class FakeHierarchiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!_tree.mounted() || !_proc.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs over /sys/fs/cgroup and /proc";
        }
    }
    static void mountinfo(const std::string& lines) {
        ASSERT_TRUE(writeTextFile("/proc/self/mountinfo", lines));
    }
    // `path` below /sys/fs/cgroup.
    static void put(const std::string& path, const std::string& content) {
        ASSERT_TRUE(writeTextFile("/sys/fs/cgroup/" + path, content));
    }
    // The sampler finds its hierarchies once and again after a read fails: a group that is
    // nowhere makes it look at the case's host.
    static void findHierarchiesAgain() {
        Cgroup probe;
        probe.processCgroup("zpe-no-such-group");
    }

    TmpfsOver _tree{"/sys/fs/cgroup"};
    TmpfsOver _proc{"/proc"};
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_SAMPLING_CGROUP_TEST_SUPPORT_H
