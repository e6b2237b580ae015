/*
 * Checks the reader that fetches one value from a file of key=value lines. It tells three outcomes
 * apart: 1 for a key found, 0 for a key that is absent, and a negative number for a failure. The
 * buffer is written in the first case alone.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zantoplatform/ztlib.h>
#include "standins/core/core_fixtures.h"

namespace {

constexpr char kInfo[] = "/var/packages/abc/INFO";

// One file text and one question. A null value means that the buffer must stay as it was.
struct KeyValueCase {
    const char* text;
    const char* key;
    int size;
    int result;
    const char* value;
};

TEST(KeyValueFileTest, FindsTheFirstLineOfTheKey) {
    ASSERT_EQ(system("mkdir -p /var/packages/abc"), 0);
    // Blanks around key and value are dropped, but those inside quotes are kept, and a lone quote
    // is an ordinary character. The value starts after the first equals sign, so "x=y" stays
    // whole. A size of 4 leaves room for "abc" and the NUL.
    const KeyValueCase cases[] = {
        {"displayname=Backup\n", "displayname", 1024, 1, "Backup"},
        {"displayname=\"Backup Manager\"\n", "displayname", 1024, 1, "Backup Manager"},
        {"  displayname  =  \"  padded  \"  \r\n", "displayname", 1024, 1, "  padded  "},
        {"a=1\ndisplayname=first\ndisplayname=second\n", "displayname", 1024, 1, "first"},
        {"#displayname=commented\ndisplayname_enu=English", "displayname_enu", 1024, 1, "English"},
        {"displayname_enu=English\n", "displayname", 1024, 0, nullptr},
        {"display=x=y\n", "display", 1024, 1, "x=y"},
        {"empty=\n", "empty", 1024, 1, ""},
        {"quote=\"\n", "quote", 1024, 1, "\""},
        {"long=abcdefgh\n", "long", 4, 1, "abc"},
        {"", "any", 1024, 0, nullptr},
    };
    for (const KeyValueCase& c : cases) {
        SCOPED_TRACE(c.text);
        zpe::test::writeText(kInfo, c.text);
        char buf[1024];
        // Fills the buffer so that an untouched one can be recognised.
        memset(buf, '?', sizeof buf);
        EXPECT_EQ(ZTLIBCFileGetKeyValue(kInfo, c.key, buf, c.size, 0), c.result);
        if (c.value != nullptr) {
            EXPECT_STREQ(buf, c.value);
        } else {
            EXPECT_EQ(buf[0], '?');  // untouched when the key is absent
        }
    }
}

TEST(KeyValueFileTest, AMissingFileIsAFailure) {
    char buf[16] = "untouched";
    EXPECT_LT(ZTLIBCFileGetKeyValue("/var/packages/none/INFO", "displayname", buf, 16, 0), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_FILE_NOT_FOUND);
    EXPECT_STREQ(buf, "untouched");
    // A buffer of no bytes is refused, since not even the NUL would fit.
    EXPECT_LT(ZTLIBCFileGetKeyValue(kInfo, "displayname", buf, 0, 0), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
}

}  // namespace
