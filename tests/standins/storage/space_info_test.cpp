/*
 * Checks how volume paths are turned into numbers and how mounted block devices are listed. The
 * parsing test is a plain table of paths and results. The listing tests share a fixture that makes
 * device nodes, mounts tmpfs with them as sources, and undoes it all afterwards, so no real disk
 * is needed. One test walks the returned linked list and frees it; the other checks that a failing
 * call leaves the caller's pointer untouched.
 */
#include <zantoplatform/storage.h>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault/fault.h"

namespace {

TEST(ZANTOVolIDParseTest, NumbersOnlyTheVolumePaths) {
    struct Case {
        const char* path;
        int expected;
    };
    // Zero is a valid number, so failure is -1. Leading zeros are accepted, as 007 gives 7, and
    // 2147483647 is the largest int: one more is refused rather than wrapped.
    const Case cases[] = {
        {"/volume1", 1},
        {"/volume12", 12},
        {"/volume0", 0},
        {"/volume007", 7},
        {"/volume2147483647", 2147483647},
        {"/volume2147483648", -1},
        {"/volume", -1},
        {"/volume1a", -1},
        {"/volume1/", -1},
        {"/volume1/share", -1},
        {"/volume-1", -1},
        {"/volumeUSB1", -1},
        {"volume1", -1},
        {"/vol1", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
        EXPECT_EQ(ZANTOVolIDParse(c.path), c.expected);
    }
}

// Mounts in a private root whose sources are block nodes made for the test, one with
// blanks in its path, beside one whose source is no device at all.
class ZANTOSpaceInfoEnumTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZPlatFaultReset();
        mkdir("/tmp/zpe-nodes", 0755);
        // mknod fails on an existing path, so TearDown has to remove both nodes before the next
        // test can set up.
        ASSERT_EQ(mknod("/tmp/zpe-nodes/disk a", S_IFBLK | 0600, makedev(8, 16)), 0);
        ASSERT_EQ(mknod("/tmp/zpe-nodes/disk-b", S_IFBLK | 0600, makedev(253, 3)), 0);
        // tmpfs does not use its source, yet the kernel still reports it in the mount table, where
        // a space reads \040 and a tab \011.
        mountTmpfs("/tmp/zpe-nodes/disk a", "/volume1", 0);
        mountTmpfs("zpe-not-a-device", "/volume2", 0);
        mountTmpfs("/tmp/zpe-nodes/disk-b", "/tmp/zpe space\ttab", MS_RDONLY);
    }
    void TearDown() override {
        // Newest first, so that a mount is gone before anything it may rest on.
        for (auto it = _mounts.rbegin(); it != _mounts.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
        unlink("/tmp/zpe-nodes/disk a");
        unlink("/tmp/zpe-nodes/disk-b");
        ZPlatFaultReset();
    }
    void mountTmpfs(const char* source, const std::string& target, unsigned long flags) {
        mkdir(target.c_str(), 0755);
        ASSERT_EQ(mount(source, target.c_str(), "tmpfs", flags, "size=64k"), 0) << target;
        // Recorded only once mounted, so TearDown detaches nothing that failed to mount.
        _mounts.push_back(target);
    }

    std::vector<std::string> _mounts;
};

TEST_F(ZANTOSpaceInfoEnumTest, ListsTheMountsOfBlockDevicesInMountOrder) {
    ZANTO_SPACE_INFO* list = nullptr;
    const int count = ZANTOSpaceInfoEnum(ZANTO_SPACE_INFO_MOUNTED, &list);
    // A lower bound, since the root may hold other device mounts besides these two.
    ASSERT_GE(count, 2);

    std::vector<const ZANTO_SPACE_INFO*> ours;
    int walked = 0;
    for (const ZANTO_SPACE_INFO* s = list; s != nullptr; s = s->next, ++walked) {
        EXPECT_STRNE(s->szVolPath, "/volume2");  // its source is no device
        // rfind from position 0 matches only a prefix, which picks out the fixture's own nodes.
        if (std::string(s->szDevPath).rfind("/tmp/zpe-nodes/", 0) == 0) {
            ours.push_back(s);
        }
    }
    EXPECT_EQ(walked, count);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_STREQ(ours[0]->szDevPath, "/tmp/zpe-nodes/disk a");
    EXPECT_STREQ(ours[0]->szVolPath, "/volume1");
    EXPECT_STREQ(ours[0]->szFsType, "tmpfs");
    EXPECT_EQ(ours[0]->volId, 1);
    EXPECT_EQ(ours[0]->devMajor, 8u);
    EXPECT_EQ(ours[0]->devMinor, 16u);
    EXPECT_EQ(ours[0]->readOnly, 0);
    EXPECT_STREQ(ours[1]->szDevPath, "/tmp/zpe-nodes/disk-b");
    EXPECT_STREQ(ours[1]->szVolPath, "/tmp/zpe space\ttab");
    EXPECT_EQ(ours[1]->volId, -1);
    EXPECT_EQ(ours[1]->devMajor, 253u);
    EXPECT_EQ(ours[1]->devMinor, 3u);
    EXPECT_EQ(ours[1]->readOnly, 1);
    ZANTOSpaceInfoFree(list);
}

TEST_F(ZANTOSpaceInfoEnumTest, FailureLeavesTheListAlone) {
    // Its address is neither null nor a list the call could return, so any write to the pointer
    // shows.
    ZANTO_SPACE_INFO sentinel{};
    struct Case {
        const char* what;
        int selector;
        const char* failingCall;
    };
    const Case cases[] = {
        {"an unknown selector", 2, nullptr},
        {"a failing call", ZANTO_SPACE_INFO_MOUNTED, "ZANTOSpaceInfoEnum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZPlatFaultReset();
        if (c.failingCall != nullptr) {
            ZPlatFaultSet(c.failingCall, 0, 1);
        }
        ZANTO_SPACE_INFO* list = &sentinel;
        EXPECT_LT(ZANTOSpaceInfoEnum(c.selector, &list), 0);
        EXPECT_EQ(list, &sentinel);
    }
    EXPECT_LT(ZANTOSpaceInfoEnum(ZANTO_SPACE_INFO_MOUNTED, nullptr), 0);
}

}  // namespace
