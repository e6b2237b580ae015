#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "conf/ConfStoreFixture.h"
#include "support/LocalUser.h"
#include "support/LockHolder.h"

namespace zpe::test {
namespace {

// The core library's own change lock of the rule file, beside it.
constexpr const char* kCoreLockPath = "/usr/zanto/etc/.zantoperfevent.conf.lock";
constexpr const char* kLockPaths[] = {kStoreLockPath, kCoreLockPath};
// The core library's wait for its change lock, and what a change may take beyond it.
constexpr std::chrono::seconds kChangeLockWait{5};
constexpr std::chrono::seconds kSlack{3};

mode_t modeOf(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

using ConfStoreLockTest = ConfStoreTest;

// Another user who holds a shared flock on a lock file of the store, left readable by an
// older release, makes each change fail within the bound instead of hanging it; the change
// narrows the lock files to root, so that the user cannot open them again.
TEST_F(ConfStoreLockTest, AnotherUsersLockFailsAChangeWithinTheBound) {
    const LocalUser user = localUser("zpe-intruder");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    const ZANTOPERFEVENT_CONF_SETTING stored = makeRule(1, "abc", 2, 3);
    ASSERT_NO_FATAL_FAILURE(addRules({stored}));
    for (const char* path : kLockPaths) {
        ASSERT_EQ(chmod(path, 0644), 0) << path;
    }
    const std::string before = readConfFile();

    {
        const auto holder = holdSharedLockAs(user, kCoreLockPath);
        holder->waitReady();

        ZANTOPERFEVENT_CONF_SETTING changed = stored;
        changed.threshold = 5;
        const ZANTOPERFEVENT_CONF_SETTING added = makeRule(1, "abc", 2, 4);
        const struct {
            const char* what;
            std::function<int()> change;
        } cases[] = {
            {"add", [&] { return ZANTOPerfEventConfAdd(&added); }},
            {"set", [&] { return ZANTOPerfEventConfSet(&changed); }},
            {"delete", [&] { return ZANTOPerfEventConfDelete(stored.name); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            LogCapture capture;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(c.change(), -1);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_LOCK_TIMEOUT);
            EXPECT_GE(took, kChangeLockWait);
            EXPECT_LT(took, kChangeLockWait + kSlack);
            EXPECT_EQ(readConfFile(), before);
        }
        for (const char* path : kLockPaths) {
            EXPECT_EQ(modeOf(path), 0600u) << path;
        }
    }

    for (const char* path : kLockPaths) {
        EXPECT_NE(runAsUser(user, std::string("exec 3<") + path), 0) << path;
    }
    ZANTOPERFEVENT_CONF_SETTING changed = stored;
    changed.threshold = 5;
    EXPECT_EQ(ZANTOPerfEventConfSet(&changed), 0);
}

// Lock files that the store makes are root's alone from the start.
TEST_F(ConfStoreLockTest, MakesItsLockFilesOwnerOnly) {
    for (const char* path : kLockPaths) {
        unlink(path);
    }
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
    for (const char* path : kLockPaths) {
        EXPECT_EQ(modeOf(path), 0600u) << path;
    }
}

}  // namespace
}  // namespace zpe::test
