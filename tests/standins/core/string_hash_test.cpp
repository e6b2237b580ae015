#include <gtest/gtest.h>

#include <string>

#include "platform/ztlib.h"

namespace {

TEST(StringHashTest, SetsGetsAndReplacesValues) {
    ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 0);
    for (int i = 0; i < 1000; ++i) {
        const std::string key = "a key long enough to live on the heap " + std::to_string(i);
        ASSERT_EQ(ZTLIBCSzHashSetValue(&hash, key.c_str(), std::to_string(i).c_str()), 0);
    }
    ASSERT_EQ(ZTLIBCSzHashSetValue(&hash, "a key long enough to live on the heap 7", "seven"), 0);
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 1000);
    EXPECT_STREQ(ZTLIBCSzHashGetValue(hash, "a key long enough to live on the heap 7"), "seven");
    EXPECT_STREQ(ZTLIBCSzHashGetValue(hash, "a key long enough to live on the heap 999"), "999");
    EXPECT_EQ(ZTLIBCSzHashGetValue(hash, "absent"), nullptr);
    EXPECT_LT(ZTLIBCSzHashSetValue(&hash, nullptr, "v"), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
    EXPECT_LT(ZTLIBCSzHashSetValue(&hash, "k", nullptr), 0);
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 1000);
    ZTLIBCSzHashFree(hash);
}

}  // namespace
