/*
 * Checks that ZANTOPerfEventIsConfExisted answers 1 for an exact section name and 0 otherwise,
 * including when the lookup itself fails.
 */
#include <gtest/gtest.h>

#include "conf/ConfStoreFixture.h"

namespace zpe::test {
namespace {

using ConfExistedTest = ConfStoreTest;

TEST_F(ConfExistedTest, AnswersWhetherASectionOfThatNameIsStored) {
    EXPECT_EQ(ZANTOPerfEventIsConfExisted("1_abc_2_3"), 0);
    EXPECT_EQ(ZTLIBCErrGet(), 0);

    // Level 3 and level 30 give names of which one begins the other, and both must be found; the
    // cut-off name and the one with a trailing space must not.
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3), makeRule(1, "abc", 2, 30)}));
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"1_abc_2_3", 1}, {"1_abc_2_30", 1}, {"1_abc_2", 0}, {"1_abc_2_3 ", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZANTOPerfEventIsConfExisted(c.name), c.expected) << "[" << c.name << "]";
    }
}

TEST_F(ConfExistedTest, AnswersZeroWhenTheRulesCannotBeRead) {
    ASSERT_NO_FATAL_FAILURE(addRules({makeRule(1, "abc", 2, 3)}));
    EXPECT_EQ(ZANTOPerfEventIsConfExisted(nullptr), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);

    // The fault fails one read only: the first call answers 0 although the rule is stored, and the
    // second finds it.
    ZPlatFaultSet("ZTLIBCFileGetSection", 0, 1);
    EXPECT_EQ(ZANTOPerfEventIsConfExisted("1_abc_2_3"), 0);
    EXPECT_EQ(ZANTOPerfEventIsConfExisted("1_abc_2_3"), 1);
}

}  // namespace
}  // namespace zpe::test
