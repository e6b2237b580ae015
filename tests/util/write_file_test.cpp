#include <fcntl.h>
#include <unistd.h>
#include <zantoutil/unique_fd.h>
#include <zantoutil/write_file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// A pipe takes 64 KiB at a time, so a megabyte goes in many short writes, which must all
// land, in order.
TEST(WriteAllTest, GoesOnAfterShortWritesUntilAllIsWritten) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    zpe::UniqueFd readEnd(fds[0]);
    zpe::UniqueFd writeEnd(fds[1]);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(readEnd.get(), buf, sizeof(buf))) > 0) {
            received.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(zpe::writeAll(writeEnd.get(), data));
    writeEnd.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

// /dev/full answers every write with ENOSPC, as a full disk does.
TEST(WriteAllTest, ReportsAFullDiskWithItsErrno) {
    const zpe::UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    errno = 0;
    EXPECT_FALSE(zpe::writeAll(full.get(), "some text"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(zpe::writeAll(full.get(), ""));
}

}  // namespace
