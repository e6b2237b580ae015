/*
 * Checks how ZANTOPerfEventConfToHash turns a rule into ten key and value texts. One test alters a
 * single field of a base rule and looks up the pair it should affect, another compares the order
 * of the pairs through a written section, and the last makes each set call fail in turn. Each
 * conversion gets a fresh hash, so the pair counts hold nothing from an earlier case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "conf/ConfStoreFixture.h"

namespace zpe::test {
namespace {

// Owns a hash for one test.
struct Pairs {
    ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
    // The conversion is handed the address of this pointer, so what is freed here is whatever
    // pointer it leaves.
    ~Pairs() { ZTLIBCSzHashFree(hash); }
    std::string value(const char* key) const {
        const char* value = ZTLIBCSzHashGetValue(hash, key);
        return value != nullptr ? value : "<absent>";
    }
};

using ConfToHashTest = ConfStoreTest;

// The name pair is built from type, service, resource and level, whatever the name field holds: 1,
// "abc", 2 and 3 give "1_abc_2_3". An array filled to its last byte must be cut one character
// short, so 64 bytes of hash give 63 characters.
TEST_F(ConfToHashTest, WritesEachFieldInItsTextForm) {
    const struct {
        const char* what;
        std::function<void(ZANTOPERFEVENT_CONF_SETTING&)> change;
        const char* key;
        std::string expected;
    } cases[] = {
        {"enable 7", [](auto& r) { r.enable = 7; }, "enable", "1"},
        {"enable -1", [](auto& r) { r.enable = -1; }, "enable", "1"},
        {"enable 0", [](auto& r) { r.enable = 0; }, "enable", "0"},
        {"stale name field", [](auto& r) { strcpy(r.name, "9_old_9_9"); }, "name", "1_abc_2_3"},
        {"empty name field", [](auto& r) { r.name[0] = '\0'; }, "name", "1_abc_2_3"},
        {"negative threshold", [](auto& r) { r.threshold = -5; }, "threshold", "-5"},
        {"smallest max_retry", [](auto& r) { r.max_retry = INT_MIN; }, "max_retry", "-2147483648"},
        {"largest min_check", [](auto& r) { r.min_check = INT_MAX; }, "min_check", "2147483647"},
        {"63-character hash",
         [](auto& r) { snprintf(r.hash, 64, "%s", std::string(63, 'h').c_str()); }, "hash",
         std::string(63, 'h')},
        {"hash without its NUL", [](auto& r) { memset(r.hash, 'h', sizeof(r.hash)); }, "hash",
         std::string(63, 'h')},
        {"service without its NUL", [](auto& r) { memset(r.service, 's', sizeof(r.service)); },
         "service", std::string(127, 's')},
        {"name of a service without its NUL",
         [](auto& r) { memset(r.service, 's', sizeof(r.service)); }, "name",
         "1_" + std::string(127, 's') + "_2_3"},
        {"service with '_'", [](auto& r) { strcpy(r.service, "a_b"); }, "name", "1_a_b_2_3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "abc", 2, 3);
        c.change(rule);
        Pairs pairs;
        ASSERT_EQ(ZANTOPerfEventConfToHash(&pairs.hash, &rule), 0);
        EXPECT_EQ(ZTLIBCSzHashCount(pairs.hash), 10);
        EXPECT_EQ(pairs.value(c.key), c.expected);
    }
}

TEST_F(ConfToHashTest, SetsTheTenPairsInTheirFixedOrder) {
    ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "abc", 2, 3, 90);
    Pairs pairs;
    ASSERT_EQ(ZANTOPerfEventConfToHash(&pairs.hash, &rule), 0);
    // The core library writes a section's lines in the order its pairs were set.
    ASSERT_GE(ZTLIBCFileAddSection(kConfPath, "1_abc_2_3", pairs.hash, "\t%s=%s\n"), 0);
    // Comparing the whole file makes the order count, which look-ups by key would not show.
    EXPECT_EQ(readConfFile(), sectionText(rule));
}

TEST_F(ConfToHashTest, StopsAtTheFirstPairThatCannotBeSet) {
    for (int failing = 0; failing < 10; ++failing) {
        SCOPED_TRACE("pair " + std::to_string(failing));
        // Clears the previous round's fault and call count, as the exact count below needs.
        ZPlatFaultReset();
        ZPlatFaultSet("ZTLIBCSzHashSetValue", failing, 1);
        ZANTOPERFEVENT_CONF_SETTING rule = makeRule(1, "abc", 2, 3);
        Pairs pairs;
        EXPECT_EQ(ZANTOPerfEventConfToHash(&pairs.hash, &rule), -1);
        EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_HASH_SET);
        // The pairs set before the failure stay, and no later one is tried: with failing at 3,
        // three pairs remain after four calls.
        EXPECT_EQ(ZTLIBCSzHashCount(pairs.hash), failing);
        EXPECT_EQ(ZPlatCallCount("ZTLIBCSzHashSetValue"), failing + 1);
    }
}

}  // namespace
}  // namespace zpe::test
