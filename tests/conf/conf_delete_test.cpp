/*
 * Checks that ZANTOPerfEventConfDelete takes out just the named section, and that a refused delete
 * returns -1, records its code and leaves the file as it was. The refusals run from one table,
 * each on a file set up anew.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf/ConfStoreFixture.h"

namespace zpe::test {
namespace {

using ConfDeleteTest = ConfStoreTest;

TEST_F(ConfDeleteTest, RemovesOnlyTheNamedRule) {
    // Differs from the deleted rule in its level alone, so a match on less than the full name
    // would remove it too.
    const ZANTOPERFEVENT_CONF_SETTING kept = makeRule(1, "abc", 2, 4);
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3), kept}));
    LogCapture capture;
    EXPECT_EQ(ZANTOPerfEventConfDelete("1_abc_2_3"), 0);
    EXPECT_EQ(readConfFile(), sectionText(kept));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ConfDeleteTest, RefusesAndWritesNothing) {
    const struct {
        const char* what;
        bool withFile;
        const char* name;
        const char* faultCall;
        int code;  // kAnyCode: the core library's own
        std::vector<std::string> log;
    } cases[] = {
        {"null name", true, nullptr, nullptr, ZTLIB_ERR_BAD_PARAMETER, {}},
        {"no file", false, "1_abc_2_3", nullptr, ZTLIB_ERR_SECTION_NOT_FOUND, {}},
        {"no such rule", true, "1_abc_2_4", nullptr, ZTLIB_ERR_SECTION_NOT_FOUND, {}},
        {"removing fails",
         true,
         "1_abc_2_3",
         "ZTLIBCFileRemoveSection",
         kAnyCode,
         {"conf_delete:N ZTLIBCFileRemoveSection failed."}},
        {"store lock not taken",
         true,
         "1_abc_2_3",
         "ZTLIBCFileLockTimeByFile",
         kAnyCode,
         {storeLockLine("conf_delete")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the "no file" case its state, and keeps the add below from being refused as a
        // duplicate.
        unlink(kConfPath);
        if (c.withFile) {
            ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
        }
        // Without a file this is "<missing>", so the later comparison also shows that the delete
        // created none.
        const std::string before = readConfFile();
        ZTLIBCErrSetEx(0, "test", 0);
        if (c.faultCall != nullptr) {
            // Armed only now because adding a rule takes the same store lock and would use up the
            // fault.
            ZPlatFaultSet(c.faultCall, 0, 1);
        }
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventConfDelete(c.name), -1);
        expectCodeAndLog(capture, c.code, c.log);
        EXPECT_EQ(readConfFile(), before);
        ZPlatFaultReset();
    }
}

}  // namespace
}  // namespace zpe::test
