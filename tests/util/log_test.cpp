/*
 * Checks the prefix that log messages carry and how the source name in it is cut from a path.
 */
#include <zantoutil/log.h>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace {

TEST(LogTest, MessagesCarryTheSourceNameWithoutExtensionAndTheLine) {
    zpe::test::LogCapture capture;
    // The macro must stay on the very next line, or the expected number is wrong.
    const int line = __LINE__ + 1;
    ZPE_LOG_ERR("ZTLIBCFileEnumSection failed [%X].", 0x2200);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "log_test:" + std::to_string(line) + " ZTLIBCFileEnumSection failed [2200].");
}

TEST(LogTest, SourceNameStopsAtTheFirstDotOfTheBaseName) {
    EXPECT_STREQ(zpe::sourceNameOf("/a/b.c/conf_list_get.cpp").text, "conf_list_get");
    EXPECT_STREQ(zpe::sourceNameOf("ValueGetter.cpp").text, "ValueGetter");
}

}  // namespace
