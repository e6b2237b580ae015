/*
 * Checks how the store is read back: how hand-edited values are converted, which sections a name
 * selects, and what a caller gets when reading fails. Most tests write or add rules, call
 * ZANTOPerfEventConfListGet and compare names or whole records. Failures come from armed faults,
 * or from a child process that takes on another user's identity and sends its answers back through
 * a pipe. The distinction kept throughout is between an empty store, which lists as null with code
 * 0, and a store that could not be read, which leaves a code.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "conf/ConfStoreFixture.h"
#include "support/LocalUser.h"

namespace zpe::test {
namespace {

using ConfListGetTest = ConfStoreTest;

// A hand-edited section "[1_abc_2_3]" whose keys hold these values, in this order.
using HandEditedPairs = std::vector<std::pair<std::string, std::string>>;

// The same values as makeRule(1, "abc", 2, 3) with its default threshold of 80, from which the
// tests change or drop single keys.
HandEditedPairs storedPairs() {
    return {{"name", "1_abc_2_3"}, {"service", "abc"},  {"type", "1"},      {"resource", "2"},
            {"level", "3"},        {"threshold", "80"}, {"max_retry", "3"}, {"min_check", "60"},
            {"enable", "1"},       {"hash", "h80"}};
}

std::string handEditedSection(const HandEditedPairs& pairs) {
    std::string text = "[1_abc_2_3]\n";
    for (const auto& [key, value] : pairs) {
        text.append("\t").append(key).append("=").append(value).append("\n");
    }
    return text;
}

// Reads the one rule of the file.
ZANTOPERFEVENT_CONF_SETTING readOnlyRule() {
    // The record is copied out before the list is freed, as it belongs to the list. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value; an empty list
    // therefore gives an all-zero rule.
    ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
    EXPECT_NE(list, nullptr);
    ZANTOPERFEVENT_CONF_SETTING rule{};
    if (list != nullptr) {
        EXPECT_EQ(list->next, nullptr);
        rule = *list->setting;
    }
    ZANTOPerfEventConfListFree(list);
    return rule;
}

TEST_F(ConfListGetTest, ReadsEachValueOfAHandEditedSection) {
    using Rule = const ZANTOPERFEVENT_CONF_SETTING&;
    // Numbers are read as decimal up to the first character that does not fit: "12abc" gives 12,
    // "0x10" gives 0, and values out of range stop at INT_MAX or INT_MIN. Only a number equal to 1
    // enables a rule, however it is spelled. 4294967297 is 2^32 + 1, which would turn into 1 if
    // merely cut to 32 bits, so its 0 guards against that.
    const struct {
        const char* key;
        std::string value;
        // Gives the field as text, so that numbers and strings fit one table.
        std::function<std::string(Rule)> field;
        // Overlong texts are cut, not refused: 100 characters of hash come back as 63, 200 of
        // service as 127 and 2000 of name as 1023.
        std::string expected;
    } cases[] = {
        {"enable", "2", [](Rule r) { return std::to_string(r.enable); }, "0"},
        {"enable", "yes", [](Rule r) { return std::to_string(r.enable); }, "0"},
        {"enable", "", [](Rule r) { return std::to_string(r.enable); }, "0"},
        {"enable", "1", [](Rule r) { return std::to_string(r.enable); }, "1"},
        {"enable", "+1", [](Rule r) { return std::to_string(r.enable); }, "1"},
        {"enable", "01", [](Rule r) { return std::to_string(r.enable); }, "1"},
        {"enable", " 1", [](Rule r) { return std::to_string(r.enable); }, "1"},
        {"enable", "4294967297", [](Rule r) { return std::to_string(r.enable); }, "0"},
        {"threshold", "12abc", [](Rule r) { return std::to_string(r.threshold); }, "12"},
        {"threshold", "abc", [](Rule r) { return std::to_string(r.threshold); }, "0"},
        {"threshold", "-5", [](Rule r) { return std::to_string(r.threshold); }, "-5"},
        {"max_retry", "99999999999", [](Rule r) { return std::to_string(r.max_retry); },
         std::to_string(INT_MAX)},
        {"min_check", "-99999999999", [](Rule r) { return std::to_string(r.min_check); },
         std::to_string(INT_MIN)},
        {"type", "0x10", [](Rule r) { return std::to_string(r.type); }, "0"},
        {"hash", std::string(63, 'h'), [](Rule r) { return std::string(r.hash); },
         std::string(63, 'h')},
        {"hash", std::string(100, 'h'), [](Rule r) { return std::string(r.hash); },
         std::string(63, 'h')},
        {"service", std::string(200, 's'), [](Rule r) { return std::string(r.service); },
         std::string(127, 's')},
        {"name", std::string(2000, 'n'), [](Rule r) { return std::string(r.name); },
         std::string(1023, 'n')},
    };
    for (const auto& c : cases) {
        // Shortens the value, which can be 2000 characters long, to keep the trace readable.
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.substr(0, 16));
        HandEditedPairs pairs = storedPairs();
        // Replaces the value in place, so the other keys and their order stay as stored.
        for (auto& [key, value] : pairs) {
            if (key == c.key) {
                value = c.value;
            }
        }
        writeConfFile(handEditedSection(pairs));
        EXPECT_EQ(c.field(readOnlyRule()), c.expected);
    }
}

TEST_F(ConfListGetTest, ReadsAMissingKeyAsEmptyTextOrZero) {
    HandEditedPairs pairs = storedPairs();
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const auto& p) {
                                   return p.first == "name" || p.first == "service" ||
                                          p.first == "threshold" || p.first == "enable";
                               }),
                pairs.end());
    writeConfFile(handEditedSection(pairs));
    // The section is found by its header, so it is listed even without a name key, and the
    // record's name is then empty rather than taken from the header.
    const ZANTOPERFEVENT_CONF_SETTING rule = readOnlyRule();
    EXPECT_STREQ(rule.name, "");
    EXPECT_STREQ(rule.service, "");
    EXPECT_EQ(rule.threshold, 0);
    EXPECT_EQ(rule.enable, 0);
    // The keys that remain are still read, so a missing one does not spoil the rest of the
    // section.
    EXPECT_EQ(rule.level, 3);
    EXPECT_STREQ(rule.hash, "h80");
}

TEST_F(ConfListGetTest, GivesBackWhatWasAddedInTheOrderOfTheSections) {
    ZANTOPERFEVENT_CONF_SETTING first = makeRule(1, "abc", 2, 3, 90);
    // Any non-zero enable is stored as 1, which is why the expected record is changed to 1 before
    // the comparison below.
    first.enable = 7;
    // The underscore in the service, the negative threshold and the zero enable must all survive
    // the way through the file.
    ZANTOPERFEVENT_CONF_SETTING second = makeRule(4, "svc_x", 5, 6, -1);
    second.enable = 0;
    ASSERT_NO_FATAL_FAILURE(addRules({first, second, makeRule(7, "z", 8, 9)}));

    ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"1_abc_2_3", "4_svc_x_5_6", "7_z_8_9"}));
    first.enable = 1;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(memcmp(list->setting, &first, sizeof(first)), 0);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(memcmp(list->next->setting, &second, sizeof(second)), 0);
    ZANTOPerfEventConfListFree(list);
}

TEST_F(ConfListGetTest, ListsByNameOnlyTheSectionsOfThatName) {
    // "1_a_1_1" is the beginning of "1_a_1_10", so a prefix match would list both. The section
    // with an empty header shows that an empty name selects that section, while null selects all.
    writeConfFile("[1_a_1_1]\n\tname=1_a_1_1\n[]\n\tname=empty\n[1_a_1_10]\n\tname=1_a_1_10\n");
    LogCapture capture;
    const struct {
        const char* name;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, {"1_a_1_1", "empty", "1_a_1_10"}},
        {"1_a_1_1", {"1_a_1_1"}},
        {"", {"empty"}},
        {"1_a_1", {}},
        {"1_A_1_1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(listedNames(c.name), c.expected);
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ConfListGetTest, NoFileOrNoSectionListsAsNullSilently) {
    LogCapture capture;
    EXPECT_EQ(ZANTOPerfEventConfListGet(nullptr), nullptr);
    // The file now exists but holds no section, which must look the same to the caller as no file.
    writeConfFile("");
    EXPECT_EQ(ZANTOPerfEventConfListGet(nullptr), nullptr);
    EXPECT_EQ(ZANTOPerfEventConfListGet("1_abc_2_3"), nullptr);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(ZTLIBCErrGet(), 0);
}

TEST_F(ConfListGetTest, AFailurePartWayGivesTheRulesReadBeforeIt) {
    const struct {
        const char* call;
        // How many calls succeed before the one that fails. Each section needs one hash and one
        // read, so failing the third hash leaves two rules, and failing the second read leaves
        // one.
        int skip;
        std::vector<std::string> expected;
        int code;
        std::vector<std::string> log;
    } cases[] = {
        {"ZTLIBCSzListAlloc", 0, {}, ZTLIB_ERR_OUT_OF_MEMORY, {}},
        {"ZTLIBCFileEnumSection",
         0,
         {},
         kAnyCode,
         {"conf_list_get:N ZTLIBCFileEnumSection failed [%X]."}},
        {"ZTLIBCSzHashAlloc", 0, {}, kAnyCode, {"conf_list_get:N ZTLIBCSzHashAlloc failed [%X]."}},
        {"ZTLIBCSzHashAlloc",
         2,
         {"1_a_1_1", "1_b_1_1"},
         kAnyCode,
         {"conf_list_get:N ZTLIBCSzHashAlloc failed [%X]."}},
        {"ZTLIBCFileGetSection",
         1,
         {"1_a_1_1"},
         kAnyCode,
         {"conf_list_get:N ZTLIBCFileGetSection failed [%X]."}},
    };
    // Added once for all cases, since listing does not change the file, and before any fault is
    // armed.
    ASSERT_NO_FATAL_FAILURE(
        addRules({makeRule(1, "a", 1, 1), makeRule(1, "b", 1, 1), makeRule(1, "c", 1, 1)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.skip));
        ZPlatFaultReset();
        ZTLIBCErrSetEx(0, "test", 0);
        ZPlatFaultSet(c.call, c.skip, 1);
        LogCapture capture;
        // A partial list looks like a complete one; only the code and the log line checked next
        // tell them apart.
        EXPECT_EQ(listedNames(), c.expected);
        expectCodeAndLog(capture, c.code, c.log);
    }
}

// What the readers of the store answered another user, and the code and errno they left.
struct ReadersAnswer {
    bool listed = false;  // the listing gave a list
    int listCode = 0;
    int listErrno = 0;
    bool got = false;
    int getCode = 0;
    // Neither of the function's answers, 0 or 1, so it marks a child that never got to ask.
    int existed = -1;
    int existedCode = 0;
};

// Asks the three readers as `user`. The change of identity happens in a child, so the test process
// keeps the rights it needs for later steps. If the pipe, the change of user or the report fails,
// the answer holds its defaults.
ReadersAnswer readAs(const LocalUser& user, const char* name) {
    int report[2];
    ReadersAnswer answer;
    if (pipe(report) != 0) {
        return answer;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        ReadersAnswer a;
        if (becomeUser(user)) {
            ZTLIBCErrSetEx(0, "test", 0);
            ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
            // Saved before any further call, which could overwrite errno.
            a.listErrno = errno;
            a.listCode = ZTLIBCErrGet();
            a.listed = list != nullptr;
            ZANTOPerfEventConfListFree(list);
            // Cleared before each reader, so that a code belongs to the call it is stored for.
            ZTLIBCErrSetEx(0, "test", 0);
            ZANTOPERFEVENT_CONF_SETTING* rule = ZANTOPerfEventConfGet(name);
            a.getCode = ZTLIBCErrGet();
            a.got = rule != nullptr;
            ZANTOPerfEventConfFree(rule);
            ZTLIBCErrSetEx(0, "test", 0);
            a.existed = ZANTOPerfEventIsConfExisted(name);
            a.existedCode = ZTLIBCErrGet();
        }
        // The answer holds only plain numbers and flags, so its bytes can be sent as they are to
        // the parent, which runs the same program.
        _exit(write(report[1], &a, sizeof(a)) == sizeof(a) ? 0 : 1);
    }
    // Lets the read below end if the child dies without a report, instead of waiting for good.
    close(report[1]);
    if (read(report[0], &answer, sizeof(answer)) != sizeof(answer)) {
        // A short read may have filled part of the answer, so it is put back to its defaults.
        answer = ReadersAnswer{};
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return answer;
}

// Only a missing file is no file. A user who may not search the store's folder (made
// under umask 077) is not told that there are no rules: every reader fails with a code,
// and the listing with errno's reason, which the tool turns into "permission denied".
TEST_F(ConfListGetTest, AStoreThatCannotBeSeenIsAFailureNotAnEmptyStore) {
    const LocalUser user = localUser("zpe-reader");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    const ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "abc", 2, 3);
    ASSERT_NO_FATAL_FAILURE(addRules({rule}));

    // First shows that this user can read the store while the folder is open, so the later failure
    // is due to the changed mode alone.
    const ReadersAnswer open = readAs(user, rule.name);
    EXPECT_TRUE(open.listed);
    EXPECT_TRUE(open.got);
    EXPECT_EQ(open.existed, 1);

    // Mode 0700 on a folder above the file takes away the user's right to pass through it, so even
    // looking for the file fails with EACCES.
    ASSERT_EQ(chmod("/usr/zanto", 0700), 0);
    const ReadersAnswer hidden = readAs(user, rule.name);
    // Restored right after the reading, because later tests use the same folder and the fixture
    // does not reset its mode.
    chmod("/usr/zanto", 0755);
    EXPECT_FALSE(hidden.listed);
    EXPECT_EQ(hidden.listCode, ZTLIB_ERR_IO);
    EXPECT_EQ(hidden.listErrno, EACCES);
    EXPECT_FALSE(hidden.got);
    EXPECT_NE(hidden.getCode, 0);
    // The answer 0 is the same as for a rule that is not stored; the code checked next is what
    // tells the caller that the lookup failed.
    EXPECT_EQ(hidden.existed, 0);
    EXPECT_NE(hidden.existedCode, 0);

    // A missing file stays an empty store, silently.
    unlink(kConfPath);
    const ReadersAnswer missing = readAs(user, rule.name);
    EXPECT_FALSE(missing.listed);
    EXPECT_EQ(missing.listCode, 0);
    // Also proves that the child did ask: the other values expected here equal the defaults, but
    // an unasked `existed` would be -1.
    EXPECT_EQ(missing.existed, 0);
    EXPECT_EQ(missing.existedCode, 0);
}

}  // namespace
}  // namespace zpe::test
