/*
 * Checks the library's lock files: who may hold one together, how long a waiter waits, and which
 * paths are refused. The competing side runs in a forked child that reports through its exit
 * status, so parent and child open the file separately and contend as two programs would. Both
 * sides use the path kLock, which each test starts without.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <zantoplatform/ztlib.h>
#include "standins/core/core_fixtures.h"

namespace {

constexpr char kLock[] = "/tmp/file_lock_test.lock";

// Runs `body` in a child process and gives its exit status (the body's result).
template <typename Body>
int inChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run and appear twice.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which no expected result equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 1 when the lock could be taken (and released) within `waitSeconds`.
int tryLock(int exclusive, int waitSeconds) {
    int fd = -1;
    if (ZTLIBCFileLockTimeByFile(kLock, exclusive, waitSeconds, &fd) == 0) {
        // The result separates the outcomes: 2 for a timeout, 3 for another failure to lock, and 4
        // when the lock was taken but could not be released.
        return ZTLIBCErrGet() == ZTLIB_ERR_LOCK_TIMEOUT ? 2 : 3;
    }
    return ZTLIBCFileUnlockByFile(fd) != 0 ? 1 : 4;
}

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override { unlink(kLock); }
};

// A second shared lock is granted while the first is held; an exclusive one has to time out. With
// an exclusive lock held, even a shared one fails.
TEST_F(FileLockTest, SharedLocksCoexistAndExclusiveOnesExclude) {
    int fd = -1;
    ASSERT_NE(ZTLIBCFileLockTimeByFile(kLock, 0, 5, &fd), 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(kLock, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(inChild([] { return tryLock(0, 0); }), 1);
    EXPECT_EQ(inChild([] { return tryLock(1, 0); }), 2);  // timed out
    EXPECT_EQ(inChild([] { return tryLock(1, 1); }), 2);  // after polling for a second
    ASSERT_NE(ZTLIBCFileUnlockByFile(fd), 0);

    ASSERT_NE(ZTLIBCFileLockTimeByFile(kLock, 1, 5, &fd), 0);
    EXPECT_EQ(inChild([] { return tryLock(0, 0); }), 2);
    ASSERT_NE(ZTLIBCFileUnlockByFile(fd), 0);
    EXPECT_EQ(inChild([] { return tryLock(1, 0); }), 1);
}

TEST_F(FileLockTest, AWaiterGetsTheLockOnceItIsReleased) {
    // The pipe orders the two processes: the child writes after it has the lock, so the parent
    // does not start to wait before the lock is held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = -1;
        const int locked = ZTLIBCFileLockTimeByFile(kLock, 1, 5, &fd);
        (void)!write(ready[1], &locked, sizeof locked);
        // Keeps the lock for another 200 ms, so the parent's attempt meets a held lock. Its limit
        // of 30 seconds leaves room for a slow machine.
        usleep(200 * 1000);
        _exit(locked != 0 && ZTLIBCFileUnlockByFile(fd) != 0 ? 0 : 1);
    }
    int locked = 0;
    ASSERT_EQ(read(ready[0], &locked, sizeof locked), static_cast<ssize_t>(sizeof locked));
    ASSERT_NE(locked, 0);
    EXPECT_EQ(tryLock(1, 30), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(FileLockTest, TheFileIsNeverTruncatedAndOthersCanTakeTheSharedLock) {
    zpe::test::writeText(kLock, "content");
    ASSERT_EQ(chmod(kLock, 0644), 0);
    EXPECT_EQ(tryLock(1, 0), 1);
    EXPECT_EQ(zpe::test::readText(kLock), "content");
    // Another user cannot open root's 0644 file for writing, but still takes the shared lock.
    EXPECT_EQ(inChild([] {
                  // The group has to be changed first, because a process that has given up root
                  // may no longer change it. The 9 tells a failed switch from the results of
                  // tryLock().
                  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
                      return 9;
                  }
                  return tryLock(0, 0);
              }),
              1);
}

TEST_F(FileLockTest, SymbolicLinksAndNonFilesAreRefused) {
    const std::string target = "/tmp/file_lock_test.target";
    zpe::test::writeText(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), kLock), 0);
    // A value that no call here would return, to show that a failed lock leaves the caller's
    // variable alone.
    int fd = 12345;
    EXPECT_EQ(ZTLIBCFileLockTimeByFile(kLock, 1, 0, &fd), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_NOT_REGULAR_FILE);
    EXPECT_EQ(fd, 12345);
    EXPECT_EQ(zpe::test::readText(target), "precious");
    ASSERT_EQ(unlink(kLock), 0);

    // Opening a dangling link with permission to create would make its target. The check below
    // shows that none appeared.
    ASSERT_EQ(symlink("/tmp/file_lock_test.dangling", kLock), 0);
    EXPECT_EQ(ZTLIBCFileLockTimeByFile(kLock, 1, 0, &fd), 0);
    EXPECT_FALSE(zpe::test::exists("/tmp/file_lock_test.dangling"));
    ASSERT_EQ(unlink(kLock), 0);

    // Opening a FIFO can block until another process opens its other end, so this call must also
    // come back at once.
    ASSERT_EQ(mkfifo(kLock, 0644), 0);
    EXPECT_EQ(ZTLIBCFileLockTimeByFile(kLock, 1, 0, &fd), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_NOT_REGULAR_FILE);
    ASSERT_EQ(unlink(kLock), 0);
    EXPECT_EQ(ZTLIBCFileLockTimeByFile("/tmp", 0, 0, &fd), 0);
    EXPECT_EQ(ZTLIBCFileLockTimeByFile("/tmp/no/such/folder.lock", 0, 0, &fd), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(fd, 12345);
}

// Covers a negative number and one that is not open. Both must be reported as failures, the second
// with the bad parameter code.
TEST_F(FileLockTest, UnlockingABadDescriptorFails) {
    EXPECT_EQ(ZTLIBCFileUnlockByFile(-1), 0);
    EXPECT_EQ(ZTLIBCFileUnlockByFile(1000000), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
}

}  // namespace
