// The service's pid file in a folder that another user can write: whatever that user plants
// at the path, root neither writes through it nor waits on it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/LocalUser.h"
#include "support/ResourceMonitorDaemon.h"

namespace {

using zpe::test::ResourceMonitorDaemon;

// Shared like /tmp: any user may put files there, the sticky bit keeps them their own.
const std::string kShared = "/tmp/zpe-shared";
const std::string kPidfile = kShared + "/monitor.pid";
const std::string kSocketDir = "/tmp/zpe-monitor";
const std::string kSocket = kSocketDir + "/monitor.sock";
// A file of root's that no other user may read or write.
const std::string kSecret = "/var/lib/zpe-secret";
const std::string kSecretText = "root's own\n";

// Runs `plant` as `user` in a child process: true when it succeeded.
bool plantAs(const zpe::test::LocalUser& user, bool (*plant)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(zpe::test::becomeUser(user) && plant() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PidfileTest, WhatAnotherUserPlantsAtThePathIsReplacedNotOpened) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-planter");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    struct Case {
        const char* what;
        bool (*plant)();
    };
    const Case cases[] = {
        {"a link to a file of root's",
         [] { return symlink(kSecret.c_str(), kPidfile.c_str()) == 0; }},
        // Opening a FIFO for writing waits for a reader: the service must never get there.
        {"a FIFO", [] { return mkfifo(kPidfile.c_str(), 0666) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mkdir(kShared.c_str(), 0777);
        chmod(kShared.c_str(), 01777);
        mkdir(kSocketDir.c_str(), 0755);
        mkdir("/var/lib", 0755);
        std::ofstream(kSecret) << kSecretText;
        chmod(kSecret.c_str(), 0600);
        unlink(kPidfile.c_str());
        ASSERT_TRUE(plantAs(user, c.plant));

        ResourceMonitorDaemon daemon({"--socket", kSocket, "--pidfile", kPidfile}, kSocket);
        ASSERT_TRUE(daemon.ready());
        // The pid file is written after the socket answers: wait for it, a few seconds at most.
        struct stat st {};
        for (int i = 0; i < 300 && !(lstat(kPidfile.c_str(), &st) == 0 && S_ISREG(st.st_mode));
             ++i) {
            usleep(10 * 1000);
        }
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(contentOf(kPidfile), std::to_string(daemon.pid()) + "\n");
        EXPECT_EQ(contentOf(kSecret), kSecretText);

        const int status = daemon.stop();
        ASSERT_TRUE(WIFEXITED(status)) << "the service did not stop on SIGTERM";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(lstat(kPidfile.c_str(), &st), 0);  // removed on the way out
        EXPECT_EQ(contentOf(kSecret), kSecretText);
    }
}

}  // namespace
