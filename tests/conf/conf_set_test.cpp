#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// Every failure returns -1; the stored rule stays as it was unless it cannot be put back.
TEST_F(ConfSetTest, FailsAndKeepsTheOldRule) {
    const std::string addFailed = "conf_set:N ZANTOPerfEventConfAdd failed";
    const struct {
        const char* what;
        std::function<void(Rule)> change;  // null: a null record
        const char* faultCall;
        int faultTimes;
        int code;
        std::vector<std::string> log;
        bool ruleKept;
    } cases[] = {
        {"null record", nullptr, nullptr, 0, ZTLIB_ERR_BAD_PARAMETER, {}, true},
        {"store lock not taken",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileLockTimeByFile",
         1,
         kAnyCode,
         {storeLockLine("conf_set")},
         true},
        {"old section unreadable",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileGetSection",
         1,
         kAnyCode,
         {"conf_set:N ZTLIBCFileGetSection failed [%X]."},
         true},
        {"deleting fails",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileRemoveSection",
         1,
         kAnyCode,
         {"conf_delete:N ZTLIBCFileRemoveSection failed.",
          "conf_set:N ZANTOPerfEventConfDelete failed"},
         true},
        {"adding fails",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileAddSection",
         1,
         kAnyCode,
         {addFailed},
         true},
        {"new service injects a section",
         [](Rule r) { strcpy(r.service, "x\n[1_abc_2_3]"); },
         nullptr,
         0,
         ZTLIB_ERR_BAD_PARAMETER,
         {addFailed},
         true},
        {"new hash injects a key",
         [](Rule r) { strcpy(r.hash, "x\n\tenable=0"); },
         nullptr,
         0,
         ZTLIB_ERR_BAD_PARAMETER,
         {addFailed},
         true},
        {"adding and putting back fail",
         [](Rule r) { r.threshold = 5; },
         "ZTLIBCFileAddSection",
         2,
         kAnyCode,
         {addFailed, "conf_set:N Can not put back the conf of section name [1_abc_2_3] [%X]."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kConfPath);
        ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
        const std::string before = readConfFile();
        ZTLIBCErrSetEx(0, "test", 0);
        ZANTOPERFEVENT_CONF_SETTING changed = makeRule(1, "abc", 2, 3);
        if (c.change) {
            c.change(changed);
        }
        // The unreadable old section is the second read of it: the first is the existence
        // check's.
        if (c.faultCall != nullptr) {
            ZPlatFaultSet(c.faultCall, strcmp(c.faultCall, "ZTLIBCFileGetSection") == 0 ? 1 : 0,
                          c.faultTimes);
        }
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventConfSet(c.change ? &changed : nullptr), -1);
        expectCodeAndLog(capture, c.code, c.log);
        ZPlatFaultReset();
        if (c.ruleKept) {
            EXPECT_EQ(readConfFile(), before);
        } else {
            EXPECT_TRUE(listedNames().empty());
        }
    }
}

}  // namespace
}  // namespace zpe::test
