#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "conf/ConfStoreFixture.h"

namespace zpe::test {
namespace {

using ConfSetTest = ConfStoreTest;
using Rule = ZANTOPERFEVENT_CONF_SETTING&;

TEST_F(ConfSetTest, ReplacesMovesOrAddsTheRule) {
    const ZANTOPERFEVENT_CONF_SETTING a = makeRule(1, "abc", 2, 3);
    const ZANTOPERFEVENT_CONF_SETTING b = makeRule(1, "abc", 2, 9);
    const struct {
        const char* what;
        std::function<void(Rule)> change;  // of a copy of rule a
        int result;
        std::function<std::string(const ZANTOPERFEVENT_CONF_SETTING&)> expectedFile;
    } cases[] = {
        {"same identity, new values",
         [](Rule r) {
             r.threshold = 5;
             r.enable = 0;
             strcpy(r.hash, "new");
         },
         0, [&](const auto& changed) { return sectionText(b) + sectionText(changed); }},
        {"new identity", [](Rule r) { r.level = 4; }, 0,
         [&](const auto& changed) { return sectionText(b) + sectionText(changed); }},
        {"name of no stored rule",
         [](Rule r) {
             r.level = 5;
             strcpy(r.name, "1_abc_2_5");
         },
         0,
         [&](const auto& changed) {
             return sectionText(a) + sectionText(b) + sectionText(changed);
         }},
        {"new identity taken by another rule",
         [](Rule r) {
             r.level = 9;
             r.threshold = 1;
         },
         -1, [&](const auto&) { return sectionText(a) + sectionText(b); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kConfPath);
        ASSERT_NO_FATAL_FAILURE(addRules({a, b}));
        ZTLIBCErrSetEx(0, "test", 0);
        ZANTOPERFEVENT_CONF_SETTING changed = a;
        c.change(changed);
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventConfSet(&changed), c.result);
        expectCodeAndLog(capture, c.result == 0 ? 0 : ZTLIB_ERR_SECTION_EXISTS, {});
        EXPECT_EQ(readConfFile(), c.expectedFile(changed));
    }
}

// Every failure returns -1 and keeps the old rule, unless it cannot even be put back: then
// the recorded set stays, and the next change stores the new rule.
TEST_F(ConfSetTest, FailsAndKeepsTheOldRule) {
    const std::string addFailed = "conf_set:N ZANTOPerfEventConfAdd failed";
    const std::string recordFailed =
        "conf_set:N ZTLIBCFileAddSection [/usr/zanto/etc/zantoperfevent.conf.set] failed [%X].";
    const struct {
        const char* what;
        std::function<void(Rule)> change;  // null: a null record
        const char* faultCall;
        int faultSkip;  // calls before the first that fails: the set is recorded by an add
        int faultTimes;
        int code;
        std::vector<std::string> log;
        bool ruleKept;
    } cases[] = {
        {"null record", nullptr, nullptr, 0, 0, ZTLIB_ERR_BAD_PARAMETER, {}, true},
        {"store lock not taken",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileLockTimeByFile",
         0,
         1,
         kAnyCode,
         {storeLockLine("conf_set")},
         true},
        {"old section unreadable",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileGetSection",
         0,
         1,
         kAnyCode,
         {"conf_set:N ZTLIBCFileGetSection failed [%X]."},
         true},
        {"recording the set fails",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileAddSection",
         0,
         1,
         kAnyCode,
         {recordFailed},
         true},
        {"deleting fails",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileRemoveSection",
         0,
         1,
         kAnyCode,
         {"conf_delete:N ZTLIBCFileRemoveSection failed.",
          "conf_set:N ZANTOPerfEventConfDelete failed"},
         true},
        {"adding fails",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileAddSection",
         1,
         1,
         kAnyCode,
         {addFailed},
         true},
        {"new service injects a section",
         [](Rule r) { strcpy(r.service, "x\n[1_abc_2_3]"); },
         nullptr,
         0,
         0,
         ZTLIB_ERR_BAD_PARAMETER,
         {recordFailed},
         true},
        {"new hash injects a key",
         [](Rule r) { strcpy(r.hash, "x\n\tenable=0"); },
         nullptr,
         0,
         0,
         ZTLIB_ERR_BAD_PARAMETER,
         {recordFailed},
         true},
        {"adding and putting back fail",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileAddSection",
         1,
         2,
         kAnyCode,
         {addFailed, "conf_set:N Can not put back the conf of section name [1_abc_2_3] [%X]."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kConfPath);
        unlink(kSetIntentPath);
        ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
        const std::string before = readConfFile();
        ZTLIBCErrSetEx(0, "test", 0);
        ZANTOPERFEVENT_CONF_SETTING changed = makeRule(1, "abc", 2, 3);
        if (c.change) {
            c.change(changed);
        }
        if (c.faultCall != nullptr) {
            ZPlatFaultSet(c.faultCall, c.faultSkip, c.faultTimes);
        }
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventConfSet(c.change ? &changed : nullptr), -1);
        expectCodeAndLog(capture, c.code, c.log);
        ZPlatFaultReset();
        if (c.ruleKept) {
            EXPECT_EQ(readConfFile(), before);
            EXPECT_EQ(ruleThreshold("1_abc_2_3"), 80);
        } else {
            // The rule is not lost: readers see the new one at once, and the next change
            // stores it.
            EXPECT_EQ(readConfFile(), "");
            EXPECT_EQ(ruleThreshold("1_abc_2_3"), 5);
            EXPECT_EQ(listedNames(), std::vector<std::string>{"1_abc_2_3"});
            ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 4)}));
            EXPECT_EQ(readConfFile(), sectionText(changed) + sectionText(makeRule(1, "abc", 2, 4)));
        }
        EXPECT_EQ(setInFlight(), "");
    }
}

// Runs the set of `rule` over the rule stored under `from` in the writer program, with the
// shim that kills it after its `killAfter`th rename. Returns how the writer ended.
int runKilledWriter(const char* from, const ZANTOPERFEVENT_CONF_SETTING& rule, int killAfter) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string asan = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "");
        // The sanitizer's runtime must come first among the libraries; the shim comes first
        // here, which is harmless.
        setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", ZPE_KILL_AFTER_RENAME_SHIM, 1);
        setenv("ZPE_KILL_AFTER_RENAME", std::to_string(killAfter).c_str(), 1);
        const std::string type = std::to_string(rule.type);
        const std::string resource = std::to_string(rule.resource);
        const std::string level = std::to_string(rule.level);
        const std::string threshold = std::to_string(rule.threshold);
        execl(ZPE_CONF_SET_WRITER, ZPE_CONF_SET_WRITER, from, type.c_str(), rule.service,
              resource.c_str(), level.c_str(), threshold.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// A set writes four files in turn: its record of the set, the store without the old rule,
// the store with the new one, its record cleared. A writer killed after any of them loses
// nothing: readers see the old rule or the new one, never neither and never both, and the
// next change completes the set.
TEST_F(ConfSetTest, AWriterKilledAfterAnyRenameLosesNoRule) {
    const ZANTOPERFEVENT_CONF_SETTING a = makeRule(1, "abc", 2, 3);
    const ZANTOPERFEVENT_CONF_SETTING b = makeRule(1, "abc", 2, 9);
    const ZANTOPERFEVENT_CONF_SETTING next = makeRule(7, "next", 0, 0);
    for (const bool moves : {false, true}) {
        for (int killAfter = 1; killAfter <= 4; ++killAfter) {
            SCOPED_TRACE(std::string(moves ? "moved rule" : "same identity") +
                         ", killed after rename " + std::to_string(killAfter));
            unlink(kConfPath);
            unlink(kSetIntentPath);
            ASSERT_NO_FATAL_FAILURE(addRules({a, b}));
            const ZANTOPERFEVENT_CONF_SETTING changed = makeRule(1, "abc", 2, moves ? 4 : 3, 5);

            const int status = runKilledWriter(a.name, changed, killAfter);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

            // The record of the set is written before anything else, so until the old rule
            // goes (the second rename) readers see the old one.
            const bool newVisible = killAfter >= 2;
            const std::vector<std::string> expectedNames =
                newVisible ? std::vector<std::string>{b.name, changed.name}
                           : std::vector<std::string>{a.name, b.name};
            EXPECT_EQ(listedNames(), expectedNames);
            EXPECT_EQ(ruleThreshold(changed.name), newVisible ? 5 : (moves ? -1 : 80));
            EXPECT_EQ(ZANTOPerfEventIsConfExisted(changed.name), newVisible || !moves ? 1 : 0);
            if (moves) {
                EXPECT_EQ(ruleThreshold(a.name), newVisible ? -1 : 80);
            }

            ASSERT_NO_FATAL_FAILURE(addRules({next}));
            EXPECT_EQ(readConfFile(), sectionText(b) + sectionText(changed) + sectionText(next));
            EXPECT_EQ(setInFlight(), "");
        }
    }
}

// Writers killed at random moments, over rounds of sets that change and move rules: every
// rule is stored exactly once, at least as new as its last acknowledged set.
TEST_F(ConfSetTest, WritersKilledAtRandomLoseNoAcknowledgedSet) {
    constexpr int kRules = 4;  // rule i lives at level i or i + kRules
    std::vector<ZANTOPERFEVENT_CONF_SETTING> initial;
    for (int i = 0; i < kRules; ++i) {
        initial.push_back(makeRule(1, "chaos", 2, i, 0));
    }
    ASSERT_NO_FATAL_FAILURE(addRules(initial));
    struct Ack {
        int rule;
        int threshold;
        int level;
    };
    std::map<int, Ack> lastAck;
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> killAfterMicroseconds(500, 30000);
    size_t acks = 0;

    // Where each rule is now, or null when it is stored at neither of its names.
    const auto findRules = [] {
        std::vector<ZANTOPERFEVENT_CONF_SETTING> found;
        for (int i = 0; i < kRules; ++i) {
            ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "chaos", 2, i);
            ZANTOPERFEVENT_CONF_SETTING* stored = ZANTOPerfEventConfGet(rule.name);
            if (stored == nullptr) {
                rule = makeRule(1, "chaos", 2, i + kRules);
                stored = ZANTOPerfEventConfGet(rule.name);
            }
            found.push_back(stored != nullptr ? *stored : ZANTOPERFEVENT_CONF_SETTING{});
            ZANTOPerfEventConfFree(stored);
        }
        return found;
    };
    const auto expectEveryRuleOnce = [&](const char* when) {
        SCOPED_TRACE(when);
        std::map<int, int> copies;  // of rule i, over both of its names
        for (const std::string& name : listedNames()) {
            for (int level = 0; level < 2 * kRules; ++level) {
                if (name == makeRule(1, "chaos", 2, level).name) {
                    ++copies[level % kRules];
                }
            }
        }
        const std::vector<ZANTOPERFEVENT_CONF_SETTING> found = findRules();
        for (int i = 0; i < kRules; ++i) {
            EXPECT_EQ(copies[i], 1) << "rule " << i;
            const auto ack = lastAck.find(i);
            if (ack != lastAck.end()) {
                EXPECT_GE(found[i].threshold, ack->second.threshold) << "rule " << i;
                if (found[i].threshold == ack->second.threshold) {
                    EXPECT_EQ(found[i].level, ack->second.level) << "rule " << i;
                }
            }
        }
    };

    int next = 1;  // thresholds only grow, so a later set always shows
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            close(reports[0]);
            std::vector<ZANTOPERFEVENT_CONF_SETTING> rules = findRules();
            for (int n = 0;; ++n) {
                const int i = n % kRules;
                ZANTOPERFEVENT_CONF_SETTING changed = rules[i];
                changed.threshold = next + n;
                if (n % 3 == 0) {
                    changed.level = changed.level < kRules ? changed.level + kRules : i;
                }
                if (ZANTOPerfEventConfSet(&changed) != 0) {
                    _exit(1);
                }
                snprintf(changed.name, sizeof(changed.name), "1_chaos_2_%d", changed.level);
                rules[i] = changed;
                const Ack ack{i, changed.threshold, changed.level};
                if (write(reports[1], &ack, sizeof(ack)) != sizeof(ack)) {
                    _exit(1);
                }
            }
        }
        close(reports[1]);
        usleep(static_cast<useconds_t>(killAfterMicroseconds(random)));
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed a set: " << status;
        Ack ack{};
        int sets = 0;
        while (read(reports[0], &ack, sizeof(ack)) == sizeof(ack)) {
            lastAck[ack.rule] = ack;
            ++sets;
        }
        close(reports[0]);
        acks += static_cast<size_t>(sets);
        next += sets + 1;

        expectEveryRuleOnce("as readers see it");
        // Any change, even one that fails for its own reason, first completes the set.
        ASSERT_EQ(ZANTOPerfEventConfDelete("no such rule"), -1);
        EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SECTION_NOT_FOUND);
        EXPECT_EQ(setInFlight(), "");
        expectEveryRuleOnce("after the next change");
    }
    EXPECT_GT(acks, 0u);
}

// Readers take no lock, yet while another process sets a rule again and again they always
// find it, and list it once.
TEST_F(ConfSetTest, ReadersAlwaysFindARuleBeingSet) {
    const ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "busy", 2, 3);
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(0, "other", 0, 0), rule}));
    const pid_t writer = fork();
    if (writer == 0) {
        ZANTOPERFEVENT_CONF_SETTING changed = rule;
        for (int n = 0;; ++n) {
            changed.threshold = n;
            if (ZANTOPerfEventConfSet(&changed) != 0) {
                _exit(1);
            }
        }
    }
    int missed = 0;
    int listedWrong = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int read = 0; std::chrono::steady_clock::now() < end; ++read) {
        missed += ZANTOPerfEventIsConfExisted(rule.name) == 1 ? 0 : 1;
        if (read % 10 == 0) {
            listedWrong += listedNames().size() == 2 ? 0 : 1;
        }
    }
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed a set";
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(listedWrong, 0);
}

}  // namespace
}  // namespace zpe::test
