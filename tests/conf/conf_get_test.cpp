/*
 * Checks that ZANTOPerfEventConfGet hands out a record of its own for a section name, to be
 * released with ZANTOPerfEventConfFree, and null with the right code and log lines when there is
 * none to give.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf/ConfStoreFixture.h"

namespace zpe::test {
namespace {

using ConfGetTest = ConfStoreTest;

TEST_F(ConfGetTest, ReturnsACopyOfTheStoredRule) {
    const ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "abc", 2, 3, 95);
    // The wanted rule comes second, so returning simply the first section would fail.
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(0, "other", 0, 0), rule}));
    ZANTOPERFEVENT_CONF_SETTING* copy = ZANTOPerfEventConfGet("1_abc_2_3");
    ASSERT_NE(copy, nullptr);
    // Compares every byte, including those behind the end of each text, so the copy must be zeroed
    // there as makeRule's record is.
    EXPECT_EQ(memcmp(copy, &rule, sizeof(rule)), 0);
    ZANTOPerfEventConfFree(copy);
    ZANTOPerfEventConfFree(nullptr);
}

TEST_F(ConfGetTest, ReturnsTheFirstOfSeveralSectionsOfOneName) {
    // Written by hand because an add refuses an identity that is already stored.
    writeConfFile(
        "[1_abc_2_3]\n\tname=1_abc_2_3\n\tthreshold=1\n"
        "[1_abc_2_3]\n\tname=1_abc_2_3\n\tthreshold=2\n");
    // Both sections are listed, so the threshold of 1 below comes from the choice of the first and
    // not from a merged or dropped section.
    ASSERT_EQ(listedNames("1_abc_2_3").size(), 2u);
    ZANTOPERFEVENT_CONF_SETTING* copy = ZANTOPerfEventConfGet("1_abc_2_3");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->threshold, 1);
    ZANTOPerfEventConfFree(copy);
}

TEST_F(ConfGetTest, FailsWithNullAndItsLogLine) {
    // A missing file or rule leaves the code at 0 and is told by the log line alone, whereas a
    // failed read sets a code and logs both its own line and the general one.
    const struct {
        const char* what;
        bool withFile;
        const char* name;
        const char* faultCall;
        int code;
        std::vector<std::string> log;
    } cases[] = {
        {"null name", true, nullptr, nullptr, ZTLIB_ERR_BAD_PARAMETER, {}},
        {"no file",
         false,
         "1_abc_2_3",
         nullptr,
         0,
         {"conf_get:N Can not get the conf of section name [1_abc_2_3]."}},
        {"no such rule",
         true,
         "1_abc_2_4",
         nullptr,
         0,
         {"conf_get:N Can not get the conf of section name [1_abc_2_4]."}},
        {"unreadable section",
         true,
         "1_abc_2_3",
         "ZTLIBCFileGetSection",
         kAnyCode,
         {"conf_get:N ZTLIBCFileGetSection failed [%X].",
          "conf_get:N Can not get the conf of section name [1_abc_2_3]."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kConfPath);
        if (c.withFile) {
            ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
        }
        ZTLIBCErrSetEx(0, "test", 0);
        if (c.faultCall != nullptr) {
            ZPlatFaultSet(c.faultCall, 0, 1);
        }
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventConfGet(c.name), nullptr);
        expectCodeAndLog(capture, c.code, c.log);
        ZPlatFaultReset();
    }
}

}  // namespace
}  // namespace zpe::test
