/*
 * Writes small .cfg files into a real folder and checks what the two ZTLIBServicecfg getters read
 * back. The fixture makes the folder before each test, and the files stay on disk afterwards, so
 * the tests use different service names. A failed call is checked by its negative return, by the
 * code from ZTLIBCErrGet, and by the output being left as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zantoplatform/ztlib.h>
#include "standins/core/core_fixtures.h"

namespace {

const std::string kDir = "/usr/zanto/etc/zantoservice.d/";

class ServiceConfigTest : public ::testing::Test {
  protected:
    // With -p the command also succeeds when the folder is already there, as it is from the second
    // test on.
    void SetUp() override { ASSERT_EQ(system(("mkdir -p " + kDir).c_str()), 0); }

    // The control groups of `service`; the result of the call in *ret_result.
    std::vector<std::string> cgroupsOf(const char* service, int* ret_result) {
        ZTLIBSZLIST* list = ZTLIBCSzListAlloc(1);  // small, so that pushes must grow it
        *ret_result = ZTLIBServicecfgInfoGet(service, ZTLIB_SERVICECFG_ENTRY_CGROUPS, &list);
        // The items are copied into std::string before the list is freed, so the result doesn't
        // depend on the list's memory.
        std::vector<std::string> items = zpe::test::itemsOf(list);
        ZTLIBCSzListFree(list);
        return items;
    }
};

TEST_F(ServiceConfigTest, DisplayNameAndControlGroupsComeFromTheServiceFile) {
    zpe::test::writeText(kDir + "backup.cfg",
                         "# the backup service\n"
                         "displayname=\"backup:title\"\n"
                         "cgroup=backup\n"
                         "\n"
                         "cgroup = backup/worker\n"
                         "cgroup=/etc\n"          // absolute: would leave the roots
                         "cgroup=backup/../..\n"  // would leave the roots
                         "cgroup=..\n"
                         "cgroup=a..b/c\n"  // a name, not a parent folder
                         "displayname=ignored\n");
    char name[128];
    EXPECT_GE(ZTLIBServicecfgDisplayNameGet("backup", name, sizeof name), 0);
    // The quotes are not part of the value, and the first displayname line wins over the later
    // one.
    EXPECT_STREQ(name, "backup:title");
    char small[4];
    EXPECT_GE(ZTLIBServicecfgDisplayNameGet("backup", small, sizeof small), 0);
    // Four bytes hold three characters and the terminator, so the title is cut to "bac" and the
    // call still succeeds.
    EXPECT_STREQ(small, "bac");

    int result = 0;
    // Of the six cgroup lines, three are kept in file order. Blanks around the equals sign are
    // dropped.
    EXPECT_EQ(cgroupsOf("backup", &result),
              (std::vector<std::string>{"backup", "backup/worker", "a..b/c"}));
    EXPECT_EQ(result, 3);
    EXPECT_LT(ZTLIBServicecfgInfoGet("backup", 3, nullptr), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
    ZTLIBSZLIST* list = ZTLIBCSzListAlloc(4);
    EXPECT_LT(ZTLIBServicecfgInfoGet("backup", 3, &list), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(list->nItem, 0);
    ZTLIBCSzListFree(list);
}

TEST_F(ServiceConfigTest, MissingFilesAndKeysAreFailures) {
    zpe::test::writeText(kDir + "bare.cfg", "# nothing but a comment\n");
    char name[128] = "untouched";
    EXPECT_LT(ZTLIBServicecfgDisplayNameGet("unknown", name, sizeof name), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SERVICE_NOT_FOUND);
    EXPECT_LT(ZTLIBServicecfgDisplayNameGet("bare", name, sizeof name), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(name, "untouched");

    int result = 0;
    EXPECT_TRUE(cgroupsOf("bare", &result).empty());
    // No cgroup line is a success with zero items, whereas a missing displayname above is an
    // error.
    EXPECT_EQ(result, 0);
    cgroupsOf("unknown", &result);
    EXPECT_LT(result, 0);
    // cgroupsOf has freed its list by now, so the error code has to survive ZTLIBCSzListFree.
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SERVICE_NOT_FOUND);
}

TEST_F(ServiceConfigTest, NamesThatWouldChangeThePathAreRefused) {
    // Files that a traversal would reach: none of them may be read.
    zpe::test::writeText("/usr/zanto/etc/escape.cfg", "displayname=escaped\ncgroup=escaped\n");
    zpe::test::writeText(kDir + ".cfg", "displayname=empty name\ncgroup=x\n");
    ASSERT_EQ(system(("mkdir -p " + kDir + "sub").c_str()), 0);
    zpe::test::writeText(kDir + "sub/inner.cfg", "displayname=inner\ncgroup=x\n");
    // Joined to the folder, "", "../escape" and "sub/inner" lead to the files written above, so a
    // name that slipped through would be read successfully.
    const char* const names[] = {"", ".", "..", "../escape", "sub/inner", "/usr/zanto/etc/escape"};
    for (const char* service : names) {
        SCOPED_TRACE(service);
        char name[128] = "untouched";
        EXPECT_LT(ZTLIBServicecfgDisplayNameGet(service, name, sizeof name), 0);
        // This code tells a refused name from a failed lookup, which gives
        // ZTLIB_ERR_SERVICE_NOT_FOUND.
        EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
        EXPECT_STREQ(name, "untouched");
        int result = 0;
        EXPECT_TRUE(cgroupsOf(service, &result).empty());
        EXPECT_LT(result, 0);
        EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
    }
}

}  // namespace
