/*
 * Checks FSInfoGet on a tmpfs with known limits, on an over-long path and on a missing one.
 * Success is a return of 1, and the record then goes back through FSInfoFree. The first test needs
 * the right to mount.
 */
#include <zantoplatform/fsinfo.h>

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(FsInfoTest, GivesTheFiguresInBytes) {
    // A tmpfs of known size and inode count, a quarter of it filled.
    const char* dir = "/tmp/fsinfo-figures";
    ASSERT_EQ(mkdir(dir, 0755), 0);
    ASSERT_EQ(mount("zpe-test-fsinfo", dir, "tmpfs", 0, "size=4m,nr_inodes=100"), 0);
    // The temporary stream is closed at the end of this statement, so the full 1 MiB is written
    // before the figures are taken.
    std::ofstream(std::string(dir) + "/fill") << std::string(size_t{1024} * 1024, 'x');

    FSINFO* info = nullptr;
    const int rc = FSInfoGet(dir, &info);
    // Unmounting comes before the checks because a failed ASSERT leaves the test at once and would
    // keep the mount.
    umount2(dir, MNT_DETACH);
    ASSERT_EQ(rc, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szPath, dir);
    EXPECT_EQ(info->ullTotal, 4u * 1024 * 1024);
    EXPECT_EQ(info->ullFree, 3u * 1024 * 1024);
    EXPECT_EQ(info->ullAvail, 3u * 1024 * 1024);
    EXPECT_EQ(info->ullFiles, 100u);
    EXPECT_EQ(info->ullFilesFree, 98u);  // the root directory and the file
    FSInfoFree(info);
}

TEST(FsInfoTest, AnOverLongPathIsCutInTheRecord) {
    const std::string path = "/" + std::string(600, '/');  // still names "/"
    FSINFO* info = nullptr;
    ASSERT_EQ(FSInfoGet(path.c_str(), &info), 1);
    // The last byte of the field is kept for the terminator.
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
