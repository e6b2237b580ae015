#include <zantoclient/platform_owners.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fault/fault.h"

namespace {

constexpr char kLock[] = "/tmp/platform_owners_test.lock";

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Whether another open of the lock file can take the exclusive lock at once.
bool lockIsFree() {
    const zpe::UniqueFd other(open(kLock, O_RDONLY | O_CLOEXEC));
    return other.valid() && flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

// A locked descriptor lets its lock go with itself, also when the unlock call fails: the
// descriptor is closed all the same, and closing drops the flock.
TEST(LockedFdTest, DropsTheLockAndTheDescriptorEvenWhenTheUnlockFails) {
    for (const bool unlockFails : {false, true}) {
        SCOPED_TRACE(unlockFails ? "the unlock fails" : "the unlock succeeds");
        ZPlatFaultReset();
        int fd = -1;
        ASSERT_EQ(ZTLIBCFileLockTimeByFile(kLock, 1, 1, &fd), 1);
        {
            const zpe::LockedFd locked(fd);
            EXPECT_FALSE(lockIsFree());
            if (unlockFails) {
                ZPlatFaultSet("ZTLIBCFileUnlockByFile", 0, 1);
            }
        }
        EXPECT_EQ(ZPlatCallCount("ZTLIBCFileUnlockByFile"), 1);
        EXPECT_FALSE(isOpen(fd));
        EXPECT_TRUE(lockIsFree());
    }
    ZPlatFaultReset();
}

}  // namespace
