#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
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

// The intent of a set of rule a (1_abc_2_3) to threshold 5, as the store writes it, with
// `edit` applied to its lines: "key=value" replaces the key's line (or adds one), "-key"
// drops it.
std::string intentText(const std::vector<std::string>& edits = {}) {
    ZANTOPERFEVENT_CONF_SETTING changed = makeRule(1, "abc", 2, 3, 5);
    std::vector<std::string> lines = {"from=1_abc_2_3"};
    std::istringstream section(sectionText(changed));
    std::string line;
    std::getline(section, line);  // the header
    while (std::getline(section, line)) {
        lines.push_back(line.substr(1));
    }
    for (const std::string& edit : edits) {
        const bool drop = edit[0] == '-';
        const std::string key = drop ? edit.substr(1) : edit.substr(0, edit.find('='));
        bool replaced = false;
        for (auto it = lines.begin(); it != lines.end();) {
            if (it->compare(0, key.size() + 1, key + "=") == 0 && !replaced) {
                if (drop) {
                    it = lines.erase(it);
                    continue;
                }
                *it = edit;
                replaced = true;
            }
            ++it;
        }
        if (!drop && !replaced) {
            lines.push_back(edit);
        }
    }
    std::string text = "[set]\n";
    for (const std::string& l : lines) {
        text += "\t" + l + "\n";
    }
    return text;
}

// Runs `change` in a child process and gives its result, or -2 when it is still running
// after 10 seconds (it is then killed): a change must never wait on its intent.
int runBounded(const std::function<int()>& change) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(change() == 0 ? 0 : 1);
    }
    int status = 0;
    for (int waited = 0; waited < 1000; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? -WEXITSTATUS(status) : -3;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
}

// An intent that is not whole, as a failing disk, a hand edit or a stray file leaves it,
// is never applied: readers take it for no set in flight, and the next change moves it
// aside with a log line naming it, and goes on.
TEST_F(ConfSetTest, AnIntentThatIsNotWholeIsMovedAsideAndTheChangeGoesOn) {
    const std::string aside = std::string(kSetIntentPath) + ".bad";
    const auto text = [](std::string content) {
        return [content] {
            std::ofstream out(kSetIntentPath, std::ios::trunc | std::ios::binary);
            out << content;
        };
    };
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* why;
    } cases[] = {
        {"only from=", text("[set]\n\tfrom=1_abc_2_3\n"), "it lacks the key [name]"},
        {"an empty [set]", text("[set]\n"), "it lacks the key [from]"},
        {"cut after threshold=", text(intentText({"-max_retry", "-min_check", "-enable", "-hash"})),
         "it lacks the key [max_retry]"},
        {"no from=", text(intentText({"-from"})), "it lacks the key [from]"},
        {"a name that disagrees with its fields", text(intentText({"name=1_abc_2_9"})),
         "its name [1_abc_2_9] disagrees with its fields [1_abc_2_3]"},
        {"threshold=abc", text(intentText({"threshold=abc"})),
         "the key [threshold] holds no 32-bit number"},
        {"an empty level=", text(intentText({"level="})), "the key [level] holds no 32-bit number"},
        {"a threshold past 32 bits", text(intentText({"threshold=99999999999"})),
         "the key [threshold] holds no 32-bit number"},
        {"enable=yes", text(intentText({"enable=yes"})), "the key [enable] holds no 32-bit number"},
        {"enable=2", text(intentText({"enable=2"})), "the key [enable] holds neither 0 nor 1"},
        {"a ']' in the service", text(intentText({"service=ab]c", "name=1_ab]c_2_3"})),
         "the section name [1_ab]c_2_3] cannot head a section"},
        {"an empty from=", text(intentText({"from="})),
         "the section name [] cannot head a section"},
        {"a key twice", text(intentText() + "\tthreshold=1\n"),
         "it holds the key [threshold] twice"},
        {"an unknown key", text(intentText({"colour=red"})), "its line 13 holds an unknown key"},
        {"a second section", text(intentText() + "[1_abc_2_9]\n\tname=1_abc_2_9\n"),
         "its line 13 is not the one header [set]"},
        {"a line that is no pair", text(intentText() + "garbage\n"),
         "its line 13 is no pair of [set]"},
        {"zeroed blocks", text(std::string(512, '\0')), "its line 1 is no pair of [set]"},
        {"a service longer than its field", text(intentText({"service=" + std::string(200, 's')})),
         "the key [service] is longer than its field"},
        {"a link to another file's [set]",
         [] {
             std::ofstream("/usr/zanto/etc/other") << "[set]\n\tfrom=1_abc_2_9\n"
                                                   << intentText().substr(21);
             ASSERT_EQ(symlink("/usr/zanto/etc/other", kSetIntentPath), 0);
         },
         "it is a symbolic link"},
        {"a link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", kSetIntentPath), 0); },
         "it is a symbolic link"},
        {"a FIFO", [] { ASSERT_EQ(mkfifo(kSetIntentPath, 0644), 0); }, "it is not a regular file"},
        {"a folder", [] { ASSERT_EQ(mkdir(kSetIntentPath, 0755), 0); }, "it is not a regular file"},
        {"a 100 MB intent",
         [] {
             std::ofstream(kSetIntentPath) << intentText();
             ASSERT_EQ(truncate(kSetIntentPath, off_t{100} << 20), 0);
         },
         "it is larger than 16384 bytes"},
    };
    const ZANTOPERFEVENT_CONF_SETTING a = makeRule(1, "abc", 2, 3);
    const ZANTOPERFEVENT_CONF_SETTING b = makeRule(1, "abc", 2, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kConfPath);
        std::filesystem::remove_all(kSetIntentPath);
        std::filesystem::remove_all(aside);
        ASSERT_NO_FATAL_FAILURE(addRules({a, b}));
        ASSERT_NO_FATAL_FAILURE(c.plant());
        const std::string before = readConfFile();

        EXPECT_EQ(listedNames(), (std::vector<std::string>{a.name, b.name}));
        EXPECT_EQ(ruleThreshold(a.name), 80);
        EXPECT_EQ(ruleThreshold(b.name), 80);
        EXPECT_EQ(ZANTOPerfEventIsConfExisted("1_abc_2_5"), 0);
        EXPECT_EQ(readConfFile(), before);

        ZANTOPERFEVENT_CONF_SETTING changed = makeRule(1, "abc", 2, 3, 7);
        LogCapture capture;
        EXPECT_EQ(runBounded([&] { return ZANTOPerfEventConfSet(&changed); }), 0);
        EXPECT_EQ(capture.linesWithoutNumbers(),
                  std::vector<std::string>{"conf_set:N Moved the unusable set intent [" +
                                           std::string(kSetIntentPath) + "] aside to [" + aside +
                                           "]: " + c.why + "."});
        EXPECT_EQ(readConfFile(), sectionText(b) + sectionText(changed));
        EXPECT_EQ(setInFlight(), "");
        struct stat st {};
        EXPECT_EQ(lstat(aside.c_str(), &st), 0);
    }
    std::filesystem::remove_all(aside);
    unlink("/usr/zanto/etc/other");
}

// A set left unfinished whose intent cannot be read, or cannot be cleared once the set is
// completed, fails the next change with its log line and keeps the intent: it is never
// taken for no set at all.
TEST_F(ConfSetTest, AnUnfinishedSetThatCannotBeReadOrClearedFailsTheNextChange) {
    const ZANTOPERFEVENT_CONF_SETTING a = makeRule(1, "abc", 2, 3);
    const ZANTOPERFEVENT_CONF_SETTING next = makeRule(7, "next", 0, 0);
    const std::string failedLine = "conf_add:N Can not complete the change of section name [";
    // The old rule is gone already: only the intent keeps the new one.
    const std::string intent = intentText();
    for (const bool unreadable : {true, false}) {
        SCOPED_TRACE(unreadable ? "intent unreadable" : "intent not cleared");
        unlink(kConfPath);
        ASSERT_NO_FATAL_FAILURE(addRules({makeRule(0, "keep", 0, 0)}));
        std::ofstream(kSetIntentPath, std::ios::trunc) << intent;
        const std::string before = readConfFile();
        LogCapture capture;
        int result = 0;
        if (unreadable) {
            // Root reads any file, so the adder runs without the capabilities that let it:
            // a mode of 0000 then keeps even root's own file from it.
            ASSERT_EQ(chmod(kSetIntentPath, 0), 0);
            const std::string add = std::string("/usr/bin/setpriv --inh-caps=-all ") +
                                    "--bounding-set=-dac_override,-dac_read_search " +
                                    ZPE_CONF_SET_WRITER + " 7_next_0_0 7 next 0 0 80 2>&1";
            FILE* out = popen(add.c_str(), "r");
            ASSERT_NE(out, nullptr);
            char buf[512];
            std::string printed;
            while (fgets(buf, sizeof(buf), out) != nullptr) {
                printed += buf;
            }
            result = pclose(out);
            EXPECT_NE(printed.find("conf_set:"), std::string::npos) << printed;
            EXPECT_NE(printed.find(std::string("Can not complete the change of section name [") +
                                   kSetIntentPath + "] [400]."),
                      std::string::npos)
                << printed;
            EXPECT_EQ(readConfFile(), before);
        } else {
            // The completion adds the new rule, then its clearing of the intent fails.
            ZPlatFaultSet("ZTLIBCFileRemoveSection", 0, 1);
            result = ZANTOPerfEventConfAdd(&next);
            ZPlatFaultReset();
            EXPECT_EQ(capture.linesWithoutNumbers(),
                      std::vector<std::string>{failedLine + a.name + "] [" +
                                               std::to_string(ZTLIB_ERR_IO / 0x100) + "00]."});
            EXPECT_EQ(readConfFile(), before + sectionText(makeRule(1, "abc", 2, 3, 5)));
        }
        EXPECT_NE(result, 0);
        chmod(kSetIntentPath, 0644);
        EXPECT_EQ(readFile(kSetIntentPath), intent);
        EXPECT_EQ(ZANTOPerfEventIsConfExisted(next.name), 0);
        // Once it can be, the next change completes the set.
        ASSERT_EQ(ZANTOPerfEventConfAdd(&next), 0);
        EXPECT_EQ(setInFlight(), "");
        EXPECT_EQ(ruleThreshold(a.name), 5);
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

// Runs the reader program with `args` and the shim that runs the shell command `change` at
// the reader's first look at the set intent. Returns what the reader printed.
std::string readWithAChangeBetweenReads(const std::vector<std::string>& args,
                                        const std::string& change) {
    int output[2];
    if (pipe(output) != 0) {
        return "<no pipe>";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string asan = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "");
        setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", ZPE_CHANGE_BETWEEN_READS_SHIM, 1);
        setenv("ZPE_CHANGE_BETWEEN_READS", change.c_str(), 1);
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        std::vector<char*> argv = {const_cast<char*>(ZPE_CONF_READER)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(ZPE_CONF_READER, argv.data());
        _exit(127);
    }
    close(output[1]);
    std::string printed;
    char buf[4096];
    ssize_t n;
    while ((n = read(output[0], buf, sizeof(buf))) > 0) {
        printed.append(buf, static_cast<size_t>(n));
    }
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return printed;
}

// A reader reads the rule file, then the set intent. A set that ends between the two reads
// leaves it neither the old rule nor a record of the new one to see; but the rule file
// changed meanwhile, so the reader reads again and finds the new rule.
TEST_F(ConfSetTest, AReaderReadsAgainWhenASetEndsBetweenItsReads) {
    const ZANTOPERFEVENT_CONF_SETTING a = makeRule(1, "abc", 2, 3);
    const ZANTOPERFEVENT_CONF_SETTING b = makeRule(1, "abc", 2, 9);
    const ZANTOPERFEVENT_CONF_SETTING moved = makeRule(1, "abc", 2, 4, 5);
    // Any change completes the set first; this one then adds a rule of its own.
    const ZANTOPERFEVENT_CONF_SETTING next = makeRule(7, "next", 0, 0);
    const std::string change =
        std::string(ZPE_CONF_SET_WRITER) + " " + next.name + " 7 next 0 0 80";
    const struct {
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {{"get", moved.name}, "5\n"},
        {{"exists", moved.name}, "1\n"},
        {{"list"}, std::string(b.name) + "\n" + moved.name + "\n" + next.name + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        unlink(kConfPath);
        unlink(kSetIntentPath);
        ASSERT_NO_FATAL_FAILURE(addRules({a, b}));
        // Killed once the old rule is gone, before the new one is stored.
        const int status = runKilledWriter(a.name, moved, 2);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_NE(setInFlight(), "");

        EXPECT_EQ(readWithAChangeBetweenReads(c.args, change), c.printed);
        EXPECT_EQ(setInFlight(), "") << "the change between the reads did not run";
        EXPECT_EQ(readConfFile(), sectionText(b) + sectionText(moved) + sectionText(next));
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
