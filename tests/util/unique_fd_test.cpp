/*
 * Checks on real descriptors that zpe::UniqueFd closes what it owns, gives up what was moved or
 * released, and leaves errno alone when closing.
 */
#include <zantoutil/unique_fd.h>

#include <errno.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesWhatItHoldsAndNothingItGaveAway) {
    // Plain copies of the numbers, which outlive the owners. Opening another file before the
    // checks could reuse a closed number and make it look open.
    int first = -1;
    int second = -1;
    int released = -1;
    {
        zpe::UniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
        zpe::UniqueFd b(open("/dev/null", O_RDONLY | O_CLOEXEC));
        zpe::UniqueFd c(open("/dev/null", O_RDONLY | O_CLOEXEC));
        first = a.get();
        second = b.get();
        ASSERT_TRUE(a.valid() && b.valid() && c.valid());

        a = std::move(b);  // closes the first, takes the second
        EXPECT_FALSE(isOpen(first));
        EXPECT_EQ(a.get(), second);
        EXPECT_FALSE(b.valid());

        released = c.release();
        EXPECT_FALSE(c.valid());
    }
    EXPECT_FALSE(isOpen(second));
    EXPECT_TRUE(isOpen(released));
    close(released);
}

TEST(UniqueFdTest, ClosingKeepsErrno) {
    {
        zpe::UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        // Set last in the block, so that only the owner's destructor runs before the check.
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
