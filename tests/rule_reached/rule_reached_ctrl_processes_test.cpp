// The rule-reached state between processes. The test process itself never calls the
// library, so every child starts with the record of a process that has never seen the
// segment, as a web handler or a command-line tool does.
#include <zantoperfevent/rule_reached.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include <zantoplatform/ztlib.h>
#include "rule_reached/shm_test_support.h"
#include "support/LogCapture.h"

namespace {

using zpe_test::Checks;
using zpe_test::documentInSegment;
using zpe_test::documentOf;
using zpe_test::query;
using zpe_test::runInChild;
using zpe_test::startChild;
using zpe_test::update;
using zpe_test::viewSegment;
using zpe_test::waitChild;

class RuleReachedProcessesTest : public ::testing::Test {
  protected:
    void SetUp() override { zpe_test::removeSegment(); }
    void TearDown() override { zpe_test::removeSegment(); }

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
                  const zpe_test::SegmentView first = viewSegment();

                  check(updateInAnotherProcess(1, 20, true) == 0);
                  const zpe_test::SegmentView grown = viewSegment();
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
    zpe_test::LogCapture capture;
    EXPECT_EQ(runInChild([] {
                  Checks check;
                  check(zpe_test::becomeNobody());
                  check(query("a"));
                  check(!query("x"));
                  check(update("x", true) == -1);
                  check(update("a", false) == -1);
                  return check.result();
              }),
              0);
    const std::string denied =
        "rule_reached_ctrl:N Fail to create the segment, errno: Permission denied";
    EXPECT_EQ(zpe_test::ruleReachedLines(capture.linesWithoutNumbers()),
              std::vector<std::string>(2, denied));
    EXPECT_EQ(documentInSegment(), documentOf({"a"}));
}

TEST_F(RuleReachedProcessesTest, ALockHolderThatDiesBlocksNobody) {
    ASSERT_EQ(createWith({}), 0);
    zpe_test::Pipe locked;
    const pid_t holder = startChild([&locked] {
        locked.closeRead();
        int fd = -1;
        if (ZTLIBCFileLockTimeByFile(zpe_test::kLockPath, 1, 5, &fd) == 0 || !locked.signal()) {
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
    zpe_test::LogCapture capture;
    zpe_test::Pipe start;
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
    zpe_test::LogCapture capture;
    zpe_test::Pipe stop;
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
