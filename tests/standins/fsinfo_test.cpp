#include "platform/fsinfo.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FsInfoTest, GivesTheFiguresInBytes) {
    struct statvfs vfs;
    ASSERT_EQ(statvfs("/proc", &vfs), 0);  // a file system whose figures stay still
    FSINFO* info = nullptr;
    ASSERT_EQ(FSInfoGet("/proc", &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szPath, "/proc");
    EXPECT_EQ(info->ullTotal, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_EQ(info->ullFree, static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize);
    FSInfoFree(info);
}

TEST(FsInfoTest, AnOverLongPathIsCutInTheRecord) {
    const std::string path = "/" + std::string(600, '/');  // still names "/"
    FSINFO* info = nullptr;
    ASSERT_EQ(FSInfoGet(path.c_str(), &info), 1);
    EXPECT_EQ(std::string(info->szPath), path.substr(0, FSINFO_PATH_SIZE - 1));
    FSInfoFree(info);
}

TEST(FsInfoTest, AMissingPathFailsAndLeavesTheRecordPointerAlone) {
    FSINFO* info = nullptr;
    errno = 0;
    EXPECT_LE(FSInfoGet("/no/such/mount", &info), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(info, nullptr);
    FSInfoFree(nullptr);
}

}  // namespace
