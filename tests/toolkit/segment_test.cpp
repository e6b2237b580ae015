// The segment's use by the tools: who holds its access lock.

#include "segment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "support/ChildProcess.h"

namespace zpe::tools {
namespace {

// A holder stands on one line of /proc/locks per descriptor that it locked; it is named
// once however many it has, and a lock that nobody holds is no busy state.
TEST(SegmentTest, NamesEachHolderOfTheAccessLockOnce) {
    const int own = open(kSegmentLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(own, 0);
    close(own);
    std::string holders = "untouched";
    EXPECT_FALSE(accessLockBusy(holders));
    EXPECT_EQ(holders, "untouched");

    for (const int descriptors : {1, 2}) {
        SCOPED_TRACE(descriptors);
        test::ChildProcess holder([descriptors](const test::ChildProcess::Channel& channel) {
            for (int i = 0; i < descriptors; ++i) {
                const int fd = open(kSegmentLockPath, O_RDONLY | O_CLOEXEC);
                if (fd < 0 || flock(fd, LOCK_SH) != 0) {
                    _exit(1);
                }
            }
            channel.ready();
        });
        holder.waitReady();
        ASSERT_TRUE(accessLockBusy(holders));
        EXPECT_EQ(holders, "pid " + std::to_string(holder.pid()));
    }
}

}  // namespace
}  // namespace zpe::tools
