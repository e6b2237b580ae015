// The rule-reached state between processes. The test process itself never calls the
// library, so every child starts with the record of a process that has never seen the
// segment, as a web handler or a command-line tool does.
#include <zantoperfevent/rule_reached.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zantoplatform/ztlib.h>
#include "rule_reached/shm_test_support.h"
#include "support/LocalUser.h"
#include "support/LogCapture.h"

namespace {

using zpe::test::Checks;
using zpe::test::documentInSegment;
using zpe::test::documentOf;
using zpe::test::query;
using zpe::test::runInChild;
using zpe::test::startChild;
using zpe::test::update;
using zpe::test::viewSegment;
using zpe::test::waitChild;

class RuleReachedProcessesTest : public ::testing::Test {
  protected:
    void SetUp() override { zpe::test::removeSegment(); }
    void TearDown() override { zpe::test::removeSegment(); }

    // A creating process, as the monitoring program is: makes the segment, sets `keys`.
    static int createWith(const std::vector<std::string>& keys) {
        return runInChild([&keys] {
            Checks check;
            check(ZANTOPerfEventAllocShm() == 0);
            for (const std::string& key : keys) {
                check(update(key, true) == 0);
            }
            return check.result();
        });
    }
};

// About 20 bytes, like the rule section names of the store.
std::string ruleKey(int owner, int index) {
    return "3_service" + std::to_string(owner) + "_" + std::to_string(index) + "_2";
}

// Sets (or clears) the first `count` keys of `owner` from a process of its own.
int updateInAnotherProcess(int owner, int count, bool reached) {
    return runInChild([=] {
        Checks check;
        for (int i = 0; i < count; ++i) {
            check(update(ruleKey(owner, i), reached) == 0);
        }
        return check.result();
    });
}

TEST_F(RuleReachedProcessesTest, AProcessThatNeverCreatedTheSegmentQueriesAndUpdates) {
    ASSERT_EQ(createWith({"a"}), 0);
    EXPECT_EQ(runInChild([] {
                  Checks check;
                  check(query("a"));
                  check(!query("b"));
                  check(update("b", true) == 0);
                  check(query("b"));
                  check(update("a", false) == 0);
                  return check.result();
              }),
              0);
    EXPECT_EQ(documentInSegment(), documentOf({"b"}));
}

TEST_F(RuleReachedProcessesTest, ProcessesKeepWorkingAfterAnotherOneReplacedTheSegment) {
    ASSERT_EQ(createWith({}), 0);
    EXPECT_EQ(runInChild([] {
                  Checks check;
                  // This process now records the first segment and its size.
                  check(update("b", true) == 0);
                  const zpe::test::SegmentView first = viewSegment();

                  check(updateInAnotherProcess(1, 20, true) == 0);
                  const zpe::test::SegmentView grown = viewSegment();
                  check(grown.shmid != first.shmid && grown.size > first.size);
                  check(query(ruleKey(1, 0)));
                  check(update("c", true) == 0);

                  check(updateInAnotherProcess(1, 20, false) == 0);
                  check(viewSegment().size < grown.size);
                  check(query("b") && query("c") && !query(ruleKey(1, 0)));
                  check(update("b", false) == 0);
                  return check.result();
              }),
              0);
    EXPECT_EQ(documentInSegment(), documentOf({"c"}));
}

TEST_F(RuleReachedProcessesTest, AProcessOfAnotherUserQueriesButCannotUpdate) {
    ASSERT_EQ(createWith({"a"}), 0);
    zpe::test::LogCapture capture;
    EXPECT_EQ(runInChild([] {
                  Checks check;
                  check(zpe::test::becomeNobody());
                  check(query("a"));
                  check(!query("x"));
                  check(update("x", true) == -1);
                  check(update("a", false) == -1);
                  return check.result();
              }),
              0);
    const std::string denied =
        "rule_reached_ctrl:N Fail to create the segment, errno: Permission denied";
    EXPECT_EQ(zpe::test::ruleReachedLines(capture.linesWithoutNumbers()),
              std::vector<std::string>(2, denied));
    EXPECT_EQ(documentInSegment(), documentOf({"a"}));
}

// Runs `body` in a child process that is `user` for good, or root when user is null.
int runAs(const zpe::test::LocalUser* user, const std::function<int()>& body) {
    return runInChild([&] {
        if (user != nullptr && !zpe::test::becomeUser(*user)) {
            return 100;
        }
        return body();
    });
}

// Makes the segment under the key as `user` (root when null), with `mode` and a document
// in which "forged" is reached.
int makeSegmentAs(const zpe::test::LocalUser* user, int mode) {
    return runAs(user, [mode] {
        return zpe::test::makeSegment(64, mode, R"({"forged":true})") >= 0 ? 0 : 1;
    });
}

std::string trustLine(const char* verb, uid_t owner, uid_t creator, int mode) {
    char line[160];
    std::snprintf(line, sizeof(line),
                  "rule_reached_ctrl:N %s (owner uid %u, creator uid %u, mode %03o)", verb,
                  static_cast<unsigned>(owner), static_cast<unsigned>(creator), mode);
    return line;
}

TEST_F(RuleReachedProcessesTest, OnlyATrustedSegmentIsBelieved) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-shm-intruder");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    struct Case {
        const char* name;
        const zpe::test::LocalUser* creator;  // null: root
        int mode;
        const zpe::test::LocalUser* owner;   // handed the segment by its creator; null: none
        const zpe::test::LocalUser* caller;  // null: root
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"root's own, 0644", nullptr, 0644, nullptr, nullptr, true},
        {"root's, writable by its group", nullptr, 0664, nullptr, nullptr, false},
        {"root's, writable by others, for root", nullptr, 0646, nullptr, nullptr, false},
        {"root's, writable by everyone, for a user", nullptr, 0666, nullptr, &user, false},
        {"a user's, for root", &user, 0644, nullptr, nullptr, false},
        {"a user's own, for that user", &user, 0600, nullptr, &user, true},
        {"root's, handed to a user, for root", nullptr, 0644, &user, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpe::test::removeSegment();
        ASSERT_EQ(makeSegmentAs(c.creator, c.mode), 0);
        if (c.owner != nullptr) {
            struct shmid_ds status {};
            ASSERT_TRUE(zpe::test::statSegment(status));
            status.shm_perm.uid = c.owner->uid;
            ASSERT_EQ(shmctl(viewSegment().shmid, IPC_SET, &status), 0);
        }
        struct shmid_ds status {};
        ASSERT_TRUE(zpe::test::statSegment(status));
        const std::string before = viewSegment().bytes;
        zpe::test::LogCapture capture;
        EXPECT_EQ(runAs(c.caller,
                        [&c] {
                            Checks check;
                            bool reached = false;
                            check(query("forged") == c.trusted);
                            check(ZANTOPerfEventRuleReachedQuery("forged", &reached) ==
                                  (c.trusted ? 0 : -1));
                            check(update("forged", false) == (c.trusted ? 0 : -1));
                            return check.result();
                        }),
                  0);
        if (c.trusted) {
            EXPECT_TRUE(capture.lines().empty());
            EXPECT_EQ(documentInSegment(), documentOf({}));
            continue;
        }
        EXPECT_EQ(
            zpe::test::ruleReachedLines(capture.linesWithoutNumbers()),
            std::vector<std::string>(3, trustLine("Fail to trust the segment", status.shm_perm.uid,
                                                  status.shm_perm.cuid, c.mode)));
        EXPECT_EQ(viewSegment().bytes, before);
    }
}

// A process keeps its attachment from call to call, and still asks the segment at every
// call whether it may trust it: once its mode or its owner changes under the attachment,
// the next query and update fail instead of believing what another user may have written.
TEST_F(RuleReachedProcessesTest, AKeptAttachmentStopsTrustingASegmentChangedUnderIt) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-shm-intruder");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    const struct {
        const char* what;
        void (*change)(struct shmid_ds& status, uid_t uid);
        const char* line;  // a format of the owner's uid
    } cases[] = {
        {"mode 0666", [](struct shmid_ds& s, uid_t) { s.shm_perm.mode = 0666; },
         "rule_reached_ctrl:N Fail to trust the segment (owner uid 0, creator uid 0, mode 666)"},
        {"handed to another uid", [](struct shmid_ds& s, uid_t uid) { s.shm_perm.uid = uid; },
         "rule_reached_ctrl:N Fail to trust the segment (owner uid %u, creator uid 0, mode 644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zpe::test::removeSegment();
        ASSERT_EQ(createWith({"a"}), 0);
        zpe::test::LogCapture capture;
        const uid_t uid = user.uid;
        EXPECT_EQ(runInChild([&c, uid] {
                      Checks check;
                      // Attached and kept, trusted.
                      check(query("a"));
                      check(update("b", true) == 0);
                      struct shmid_ds status {};
                      check(zpe::test::statSegment(status));
                      c.change(status, uid);
                      check(shmctl(viewSegment().shmid, IPC_SET, &status) == 0);
                      bool reached = true;
                      check(ZANTOPerfEventRuleReachedQuery("a", &reached) == -1);
                      check(update("c", true) == -1);
                      return check.result();
                  }),
                  0);
        char line[160];
        std::snprintf(line, sizeof(line), c.line, static_cast<unsigned>(user.uid));
        EXPECT_EQ(zpe::test::ruleReachedLines(capture.linesWithoutNumbers()),
                  std::vector<std::string>(2, line));
        EXPECT_EQ(documentInSegment(), documentOf({"a", "b"}));
    }
}

TEST_F(RuleReachedProcessesTest, RootReplacesAForgedSegmentWhenItCreatesTheState) {
    // Another user makes the key first, writable by everyone, and marks a rule reached.
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-shm-intruder");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    ASSERT_EQ(makeSegmentAs(&user, 0666), 0);
    const int forgedId = viewSegment().shmid;

    {
        // Another user who finds it may not reset it either.
        zpe::test::LogCapture capture;
        EXPECT_EQ(runAs(&user, [] { return ZANTOPerfEventAllocShm() == -1 ? 0 : 1; }), 0);
        EXPECT_EQ(zpe::test::ruleReachedLines(capture.linesWithoutNumbers()),
                  std::vector<std::string>{
                      trustLine("Fail to trust the segment", user.uid, user.uid, 0666)});
        EXPECT_EQ(viewSegment().shmid, forgedId);
    }

    zpe::test::LogCapture capture;
    EXPECT_EQ(runInChild([] {
                  Checks check;
                  check(ZANTOPerfEventAllocShm() == 0);
                  check(!query("forged"));
                  check(update("a", true) == 0);
                  return check.result();
              }),
              0);
    EXPECT_EQ(zpe::test::ruleReachedLines(capture.linesWithoutNumbers()),
              std::vector<std::string>{
                  trustLine("Removed an untrusted segment", user.uid, user.uid, 0666)});
    struct shmid_ds status {};
    ASSERT_TRUE(zpe::test::statSegment(status));
    EXPECT_NE(viewSegment().shmid, forgedId);
    EXPECT_EQ(status.shm_perm.uid, 0u);
    EXPECT_EQ(status.shm_perm.cuid, 0u);
    EXPECT_EQ(status.shm_perm.mode & 0777, 0644u);
    EXPECT_EQ(documentInSegment(), documentOf({"a"}));
    // The user can no longer write the state.
    EXPECT_EQ(runAs(&user, [] { return update("forged", true) == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(documentInSegment(), documentOf({"a"}));
}

// Writes `text` and its NUL over the start of the segment under the key, in place, as a
// writer of another program would.
bool overwriteInPlace(const std::string& text) {
    const int shmid = shmget(zpe::test::kShmKey, 0, 0);
    void* data = shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(shmid, nullptr, 0);
    if (reinterpret_cast<intptr_t>(data) == -1) {
        return false;
    }
    std::memcpy(data, text.c_str(), text.size() + 1);
    return shmdt(data) == 0;
}

TEST_F(RuleReachedProcessesTest, EveryAnswerIsThatOfTheCurrentText) {
    ASSERT_EQ(createWith({"a"}), 0);
    EXPECT_EQ(runInChild([] {
                  Checks check;
                  check(query("a"));
                  // Same segment, same length, other bytes.
                  check(overwriteInPlace(R"({"b":true})"));
                  check(!query("a") && query("b"));
                  // A reader's document is only ever the text it was last checked against:
                  // an update from here keeps what another process wrote.
                  check(updateInAnotherProcess(1, 3, true) == 0);
                  check(query(ruleKey(1, 2)) && query("b"));
                  check(update("c", true) == 0);
                  check(overwriteInPlace(R"({"c":true,"d":true})"));
                  check(update("e", true) == 0);
                  return check.result();
              }),
              0);
    EXPECT_EQ(documentInSegment(), documentOf({"c", "d", "e"}));
}

TEST_F(RuleReachedProcessesTest, ASegmentDestroyedByAnotherProcessIsNeitherServedNorKept) {
    ASSERT_EQ(createWith({"a"}), 0);
    const int first = viewSegment().shmid;
    zpe::test::LogCapture capture;
    EXPECT_EQ(runInChild([first] {
                  Checks check;
                  check(query("a"));  // attached, and kept attached
                  check(runInChild([] {
                            return query("a") && ZANTOPerfEventDeallocShm() == 0 ? 0 : 1;
                        }) == 0);
                  check(!query("a"));
                  // Nobody is attached any more, so the segment is gone.
                  struct shmid_ds status {};
                  check(shmctl(first, IPC_STAT, &status) != 0);
                  check(createWith({"b"}) == 0);
                  check(!query("a") && query("b"));
                  return check.result();
              }),
              0);
    EXPECT_EQ(zpe::test::ruleReachedLines(capture.linesWithoutNumbers()),
              std::vector<std::string>{
                  "rule_reached_ctrl:N Fail to create the segment, errno: No such file or "
                  "directory"});
}

TEST_F(RuleReachedProcessesTest, AKeptLockFileIsLeftWhenAnotherFileTakesItsPath) {
    ASSERT_EQ(createWith({"a"}), 0);
    static constexpr const char* kReleased = "/tmp/zpe-lock-released";
    zpe::test::Pipe queried;
    zpe::test::Pipe go;
    // A process that has queried once, and so keeps the lock file open.
    const pid_t reader = startChild([&queried, &go] {
        queried.closeRead();
        go.closeWrite();
        if (!query("a") || !queried.signal() || !go.wait()) {
            return 1;
        }
        const bool reached = query("a");
        // It must have waited for the holder of the new file's lock, not locked the old:
        // the holder leaves its mark just before it lets go.
        return reached && access(kReleased, F_OK) == 0 ? 0 : 2;
    });
    ASSERT_GT(reader, 0);
    queried.closeWrite();
    go.closeRead();
    ASSERT_TRUE(queried.wait());

    // The path now names another file, whose exclusive lock another process holds.
    ASSERT_EQ(unlink(zpe::test::kLockPath), 0);
    zpe::test::Pipe locked;
    const pid_t holder = startChild([&locked] {
        locked.closeRead();
        int fd = -1;
        if (ZTLIBCFileLockTimeByFile(zpe::test::kLockPath, 1, 5, &fd) == 0 || !locked.signal()) {
            return 1;
        }
        usleep(400 * 1000);
        const int mark = open(kReleased, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (mark < 0) {
            return 1;
        }
        close(mark);
        return ZTLIBCFileUnlockByFile(fd) != 0 ? 0 : 1;
    });
    ASSERT_GT(holder, 0);
    locked.closeWrite();
    ASSERT_TRUE(locked.wait());
    ASSERT_TRUE(go.signal());
    EXPECT_EQ(waitChild(reader), 0);
    EXPECT_EQ(waitChild(holder), 0);
}

TEST_F(RuleReachedProcessesTest, ALockHolderThatDiesBlocksNobody) {
    ASSERT_EQ(createWith({}), 0);
    zpe::test::Pipe locked;
    const pid_t holder = startChild([&locked] {
        locked.closeRead();
        int fd = -1;
        if (ZTLIBCFileLockTimeByFile(zpe::test::kLockPath, 1, 5, &fd) == 0 || !locked.signal()) {
            return 1;
        }
        for (;;) {
            pause();
        }
    });
    ASSERT_GT(holder, 0);
    locked.closeWrite();
    ASSERT_TRUE(locked.wait());
    kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);

    EXPECT_EQ(runInChild([] { return update("a", true) == 0 && query("a") ? 0 : 1; }), 0);
}

TEST_F(RuleReachedProcessesTest, ManyProcessesUpdatingDisjointKeysLoseNothing) {
    constexpr int kProcesses = 16;
    constexpr int kOperations = 500;
    constexpr int kKeysEach = 12;
    enum Kind { kSet, kClear, kQuery };
    // Each process's operations come from a generator seeded with its number, so that the
    // test can replay them to know what each process set last.
    struct Operations {
        explicit Operations(int process) : random(static_cast<unsigned>(process) + 1) {}
        std::pair<Kind, int> next() { return {static_cast<Kind>(kind(random)), key(random)}; }
        std::mt19937 random;
        std::uniform_int_distribution<int> kind{kSet, kQuery};
        std::uniform_int_distribution<int> key{0, kKeysEach - 1};
    };

    ASSERT_EQ(createWith({}), 0);
    zpe::test::LogCapture capture;
    zpe::test::Pipe start;
    std::vector<pid_t> children;
    children.reserve(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(startChild([&start, p] {
            start.closeWrite();
            start.wait();  // all begin together when the test closes its end
            Operations operations(p);
            std::vector<bool> reached(kKeysEach, false);
            Checks check;
            for (int i = 0; i < kOperations; ++i) {
                const auto [kind, key] = operations.next();
                if (kind == kQuery) {
                    check(query(ruleKey(p, key)) == reached[key]);
                } else {
                    check(update(ruleKey(p, key), kind == kSet) == 0);
                    reached[key] = kind == kSet;
                }
            }
            return check.result();
        }));
    }
    start.closeWrite();
    for (pid_t child : children) {
        EXPECT_EQ(waitChild(child), 0);
    }
    EXPECT_TRUE(capture.lines().empty());

    std::vector<std::string> expected;
    for (int p = 0; p < kProcesses; ++p) {
        Operations operations(p);
        std::vector<bool> reached(kKeysEach, false);
        for (int i = 0; i < kOperations; ++i) {
            const auto [kind, key] = operations.next();
            if (kind != kQuery) {
                reached[key] = kind == kSet;
            }
        }
        for (int k = 0; k < kKeysEach; ++k) {
            if (reached[k]) {
                expected.push_back(ruleKey(p, k));
            }
        }
    }
    EXPECT_EQ(documentInSegment(), documentOf(expected));
}

TEST_F(RuleReachedProcessesTest, AReaderNeverSeesAPartialDocumentWhileWritersResizeIt) {
    constexpr int kWriters = 3;
    constexpr int kRounds = 60;
    constexpr int kKeysEach = 10;
    ASSERT_EQ(createWith({"anchor"}), 0);
    zpe::test::LogCapture capture;
    zpe::test::Pipe stop;
    const pid_t reader = startChild([&stop] {
        stop.closeWrite();
        Checks check;
        struct pollfd stopped = {stop.readFd(), POLLIN, 0};
        long queries = 0;
        do {
            check(query("anchor"));
            ++queries;
        } while (poll(&stopped, 1, 0) == 0);
        check(queries > 0);
        return check.result();
    });
    std::vector<pid_t> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(startChild([&stop, w] {
            stop.closeWrite();
            Checks check;
            // Each round grows the segment several times over and shrinks it back.
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < kKeysEach; ++k) {
                    check(update(ruleKey(w, k) + "_with_a_longer_name", true) == 0);
                }
                for (int k = 0; k < kKeysEach; ++k) {
                    check(update(ruleKey(w, k) + "_with_a_longer_name", false) == 0);
                }
            }
            return check.result();
        }));
    }
    for (pid_t writer : writers) {
        EXPECT_EQ(waitChild(writer), 0);
    }
    stop.closeWrite();
    EXPECT_EQ(waitChild(reader), 0);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(documentInSegment(), documentOf({"anchor"}));
}

}  // namespace
