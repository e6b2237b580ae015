/*
 * Fills string hashes with many keys and long values, then checks counts, lookups, replacement and
 * refused nulls. ZTLIBCSzHashSetValue gets the address of the hash pointer, so later calls go
 * through that variable and not through a saved copy of it.
 */
#include <gtest/gtest.h>

#include <string>

#include <zantoplatform/ztlib.h>

namespace {

TEST(StringHashTest, SetsGetsAndReplacesValues) {
    ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 0);
    for (int i = 0; i < 1000; ++i) {
        const std::string key = "a key long enough to live on the heap " + std::to_string(i);
        // Both strings are gone after this round, so the lookups below pass only if the hash keeps
        // copies.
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
    // Replacing key 7 and the two refused calls added nothing to the thousand keys.
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 1000);
    ZTLIBCSzHashFree(hash);
}

TEST(StringHashTest, ReplacesAndReusesItsOwnValues) {
    ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    const std::string longer(300, 'x');  // outgrows the room the hash starts with
    const struct {
        // The value of "a" shrinks from five characters to one, then grows to 300.
        const char* key;
        std::string value;
    } sets[] = {{"a", "first"}, {"b", "2"}, {"a", "1"}, {"a", longer}, {"", "empty key"}};
    for (const auto& set : sets) {
        ASSERT_EQ(ZTLIBCSzHashSetValue(&hash, set.key, set.value.c_str()), 0);
    }
    // Five sets use three different keys, and the empty string counts as one.
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 3);
    EXPECT_EQ(ZTLIBCSzHashGetValue(hash, "a"), longer);
    EXPECT_STREQ(ZTLIBCSzHashGetValue(hash, "b"), "2");
    EXPECT_STREQ(ZTLIBCSzHashGetValue(hash, ""), "empty key");
    // A value read from the hash itself, set under keys that make it grow.
    for (int i = 0; i < 40; ++i) {
        const std::string key = "copy" + std::to_string(i);
        // The value points into the hash being changed, so it must stay readable until it is
        // copied, even if growing moves the storage.
        ASSERT_EQ(ZTLIBCSzHashSetValue(&hash, key.c_str(), ZTLIBCSzHashGetValue(hash, "a")), 0);
    }
    ASSERT_EQ(ZTLIBCSzHashSetValue(&hash, "b", ZTLIBCSzHashGetValue(hash, "copy39")), 0);
    EXPECT_EQ(ZTLIBCSzHashGetValue(hash, "copy0"), longer);
    EXPECT_EQ(ZTLIBCSzHashGetValue(hash, "b"), longer);
    // Three keys plus forty copies; setting "b" again replaced its value.
    EXPECT_EQ(ZTLIBCSzHashCount(hash), 43);
    ZTLIBCSzHashFree(hash);
}

}  // namespace
