/*
 * Exercises ZANTOPerfEventConfAdd against the real configuration file: the exact text it appends,
 * its refusals, and its behaviour when processes are killed or compete. The single-process tests
 * compare the whole file with text built by the fixture, so a stray byte shows. The others fork
 * writers that share nothing but the file and its lock, learn through pipes or exit statuses what
 * each add returned, and then compare that with what the store lists. The fixture removes the file
 * only before each test, so rounds and cases inside one test build on the same file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conf/ConfStoreFixture.h"

namespace zpe::test {
namespace {

using ConfAddTest = ConfStoreTest;

TEST_F(ConfAddTest, AppendsTheRuleAsASectionOfItsIdentity) {
    ZANTOPERFEVENT_CONF_SETTING first = makeRule(1, "abc", 2, 3, 90);
    // The section name must come from type, service, resource and level, not from this field:
    // sectionText expects "1_abc_2_3" both in the header and under the name key.
    strcpy(first.name, "stale");
    const ZANTOPERFEVENT_CONF_SETTING second = makeRule(1, "abc", 2, 4, 90);
    LogCapture capture;
    ASSERT_NO_FATAL_FAILURE(addRules({first, second}));
    EXPECT_EQ(readConfFile(), sectionText(first) + sectionText(second));
    EXPECT_TRUE(capture.lines().empty());
    struct stat status {};
    ASSERT_EQ(stat(kConfPath, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

// Every refusal returns -1 and leaves the file as it was.
TEST_F(ConfAddTest, RefusesAndWritesNothing) {
    using Rule = ZANTOPERFEVENT_CONF_SETTING&;
    // Cases that rely on a fault move the rule to level 4, an identity not yet stored, so that the
    // refusal comes from the fault and not from the duplicate check. The cases with line breaks or
    // "]" in a text show why such characters are refused: written as they are, they would start a
    // section or key of their own.
    const struct {
        const char* what;
        std::function<void(Rule)> change;  // null: a null record
        const char* faultCall;
        int code;  // kAnyCode: the core library's own
        std::vector<std::string> log;
    } cases[] = {
        {"null record", nullptr, nullptr, ZTLIB_ERR_BAD_PARAMETER, {}},
        {"same identity, other values",
         [](Rule r) {
             r.threshold = 1;
             r.enable = 0;
         },
         nullptr,
         ZTLIB_ERR_SECTION_EXISTS,
         {}},
        {"hash allocation fails",
         [](Rule r) { r.level = 4; },
         "ZTLIBCSzHashAlloc",
         ZTLIB_ERR_OUT_OF_MEMORY,
         {}},
        {"filling the hash fails",
         [](Rule r) { r.level = 4; },
         "ZTLIBCSzHashSetValue",
         ZTLIB_ERR_HASH_SET,
         {"conf_add:N ZANTOPerfEventConfToHash failed"}},
        {"adding the section fails",
         [](Rule r) { r.level = 4; },
         "ZTLIBCFileAddSection",
         kAnyCode,
         {}},
        {"store lock not taken",
         [](Rule r) { r.level = 4; },
         "ZTLIBCFileLockTimeByFile",
         kAnyCode,
         {storeLockLine("conf_add")}},
        {"service injects a section",
         [](Rule r) { strcpy(r.service, "x\n[1_abc_2_3]"); },
         nullptr,
         ZTLIB_ERR_BAD_PARAMETER,
         {}},
        {"service injects a key",
         [](Rule r) { strcpy(r.service, "x\n\tenable=0"); },
         nullptr,
         ZTLIB_ERR_BAD_PARAMETER,
         {}},
        {"service closes the header",
         [](Rule r) { strcpy(r.service, "x]y"); },
         nullptr,
         ZTLIB_ERR_BAD_PARAMETER,
         {}},
        {"hash injects a key",
         [](Rule r) {
             r.level = 4;
             strcpy(r.hash, "h\r\tthreshold=0");
         },
         nullptr,
         ZTLIB_ERR_BAD_PARAMETER,
         {}},
    };
    // This rule is the one that the "same identity" case collides with; its changed threshold and
    // enable do not make it a different rule.
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
    const std::string before = readConfFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refusal leaves its code behind, so without this a case could pass on the code of
        // the one before.
        ZTLIBCErrSetEx(0, "test", 0);
        ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "abc", 2, 3);
        if (c.change) {
            c.change(rule);
        }
        if (c.faultCall != nullptr) {
            // Lets no call through and fails one. It is armed after the rule above was added,
            // which goes through the same calls.
            ZPlatFaultSet(c.faultCall, 0, 1);
        }
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventConfAdd(c.change ? &rule : nullptr), -1);
        expectCodeAndLog(capture, c.code, c.log);
        EXPECT_EQ(readConfFile(), before);
        // Disarms a fault that the add never reached, which would otherwise hit a later case.
        ZPlatFaultReset();
    }
}

// Runs `body` in a child process, whose exit status is what `body` returns.
pid_t forkChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the test process, so the
        // child cannot print or clean up on its behalf.
        _exit(body());
    }
    return pid;
}

// Waits for the child and returns its status, or -1 if it did not exit by itself; a real status
// lies in 0 to 255, so the two cannot be confused.
int exitStatusOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(ConfAddTest, AKilledWriterLeavesEveryRuleWhoseAddReturned) {
    // The fixed seed repeats the same delays of 1 to 50 ms on each run, though the point an add
    // has reached by then still varies with scheduling.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> killAfterMicroseconds(1000, 50000);
    size_t reportedAdds = 0;  // over all rounds; none would leave nothing checked
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        // The writer adds rules without end and reports a level only after its add returned 0. A
        // kill between the two leaves a stored rule that is not reported, so the check below goes
        // one way: reported rules must be stored, but further ones may be.
        const pid_t writer = forkChild([&] {
            close(reports[0]);
            for (int level = 0;; ++level) {
                // The round serves as the type, which keeps the identities apart from those of
                // earlier rounds still in the file.
                const ZANTOPERFEVENT_CONF_SETTING rule = makeRule(round, "crash", 1, level);
                if (ZANTOPerfEventConfAdd(&rule) == 0 &&
                    write(reports[1], &level, sizeof(level)) != sizeof(level)) {
                    return 1;
                }
            }
        });
        // With the parent's write end open, the read loop below would never see the end of the
        // pipe and would hang after the last report.
        close(reports[1]);
        usleep(static_cast<useconds_t>(killAfterMicroseconds(random)));
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);

        std::set<std::string> added;
        int level = 0;
        // Reports written before the kill stay in the pipe. Writes as small as an int are atomic
        // on a pipe, so no half level arrives.
        while (read(reports[0], &level, sizeof(level)) == sizeof(level)) {
            added.insert(std::to_string(round) + "_crash_1_" + std::to_string(level));
        }
        close(reports[0]);
        reportedAdds += added.size();

        // The file still parses, and holds every rule whose add returned 0, once.
        ZTLIBSZLIST* sections = ZTLIBCSzListAlloc(512);
        ASSERT_GE(ZTLIBCFileEnumSection(kConfPath, &sections), 0) << readConfFile();
        ZTLIBCSzListFree(sections);
        const std::vector<std::string> listed = listedNames();
        const std::set<std::string> stored(listed.begin(), listed.end());
        // The set drops repeated names, so a smaller size than the list's means a duplicate. The
        // list also covers the rules of earlier rounds.
        EXPECT_EQ(stored.size(), listed.size()) << "a rule stored twice";
        for (const std::string& name : added) {
            EXPECT_EQ(stored.count(name), 1u) << name;
        }
    }
    EXPECT_GT(reportedAdds, 0u);
}

TEST_F(ConfAddTest, ConcurrentProcessesLoseNoRule) {
    constexpr int kProcesses = 8;
    constexpr int kRulesEach = 200;
    std::vector<pid_t> writers;
    writers.reserve(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        writers.push_back(forkChild([p] {
            int failures = 0;
            for (int level = 0; level < kRulesEach; ++level) {
                // Each process has its own type, so no add may be refused as a duplicate; a
                // missing rule would mean that one writer overwrote another's change.
                const ZANTOPERFEVENT_CONF_SETTING rule = makeRule(p, "many", 1, level);
                failures += ZANTOPerfEventConfAdd(&rule) == 0 ? 0 : 1;
            }
            return failures > 0 ? 1 : 0;
        }));
    }
    for (const pid_t writer : writers) {
        EXPECT_EQ(exitStatusOf(writer), 0);
    }
    std::map<std::string, int> counts;
    for (const std::string& name : listedNames()) {
        ++counts[name];
    }
    // Must come before the loop, because counts[name] inserts a zero entry for a missing name. The
    // total is 8 * 200 = 1600 names, which also rules out unexpected ones.
    EXPECT_EQ(counts.size(), static_cast<size_t>(kProcesses * kRulesEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int level = 0; level < kRulesEach; ++level) {
            const std::string name = std::to_string(p) + "_many_1_" + std::to_string(level);
            EXPECT_EQ(counts[name], 1) << name;
        }
    }
}

TEST_F(ConfAddTest, OfConcurrentAddsOfOneRuleExactlyOneSucceeds) {
    constexpr int kProcesses = 8;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    // Each child reports 0 for its success, 1 for -1 with 0x2300, 2 for anything else.
    std::vector<pid_t> adders;
    adders.reserve(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        adders.push_back(forkChild([&start] {
            // The child's own copy of the write end would keep the pipe open and block its read
            // for good.
            close(start[1]);
            char go = 0;
            if (read(start[0], &go, 1) != 0) {  // all start when the write end closes
                return 2;
            }
            const ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "same", 2, 3);
            if (ZANTOPerfEventConfAdd(&rule) == 0) {
                return 0;
            }
            return ZTLIBCErrGet() == ZTLIB_ERR_SECTION_EXISTS ? 1 : 2;
        }));
    }
    close(start[0]);
    // The reads return 0 once the last copy of the write end is closed, here and in each child, so
    // no child adds before all have been forked.
    close(start[1]);
    std::map<int, int> outcomes;
    for (const pid_t adder : adders) {
        ++outcomes[exitStatusOf(adder)];
    }
    // One child reports 0 and the other seven report 1. A child that fails otherwise or dies adds
    // a key 2 or -1, which breaks the equality.
    EXPECT_EQ(outcomes, (std::map<int, int>{{0, 1}, {1, kProcesses - 1}}));
    EXPECT_EQ(listedNames(), std::vector<std::string>{"1_same_2_3"});
}

}  // namespace
}  // namespace zpe::test
