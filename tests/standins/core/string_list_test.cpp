/*
 * Grows a string list from room for one item to a hundred, then checks the copies, the bounds and
 * a refused null.
 */
#include <gtest/gtest.h>

#include <string>

#include <zantoplatform/ztlib.h>

namespace {

TEST(StringListTest, PushesCopiesGrowsAndGivesNullOutOfRange) {
    ZTLIBSZLIST* list = ZTLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nItem, 0);
    for (int i = 0; i < 100; ++i) {
        std::string item = "item" + std::to_string(i);
        ASSERT_EQ(ZTLIBCSzListPush(&list, item.c_str()), 0);
        item[0] = 'X';  // the list holds its own copy
    }
    EXPECT_EQ(list->nItem, 100);
    // nItem counts the items in use and nAlloc the room for them, which may be larger.
    EXPECT_GE(list->nAlloc, 100);
    EXPECT_STREQ(ZTLIBCSzListGet(list, 0), "item0");
    EXPECT_STREQ(ZTLIBCSzListGet(list, 99), "item99");
    EXPECT_STREQ(list->pszItem[42], "item42");
    EXPECT_EQ(ZTLIBCSzListGet(list, 100), nullptr);
    EXPECT_EQ(ZTLIBCSzListGet(list, -1), nullptr);
    EXPECT_LT(ZTLIBCSzListPush(&list, nullptr), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
    // The refused push must not leave an empty slot counted.
    EXPECT_EQ(list->nItem, 100);
    ZTLIBCSzListFree(list);
}

}  // namespace
