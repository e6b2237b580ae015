/*
 * Checks that the library's last error code belongs to the thread that failed, and that a fault
 * injected by name fails the chosen call with the code a real failure would set.
 */
#include <gtest/gtest.h>

#include <thread>

#include <zantoplatform/ztlib.h>
#include "fault/fault.h"

namespace {

TEST(ErrorsTest, TheLastCodeIsKeptPerThread) {
    // Set before the other thread starts, so the 0 seen there shows that codes are not inherited.
    ZTLIBCErrSetEx(ZTLIB_ERR_SECTION_EXISTS, "errors_test", __LINE__);
    int seenByOther = -1;
    int afterOtherFailed = -1;
    std::thread other([&] {
        seenByOther = ZTLIBCErrGet();
        // A failing call records its code on its own thread only.
        EXPECT_EQ(ZTLIBCSzListGet(nullptr, 0), nullptr);
        afterOtherFailed = ZTLIBCErrGet();
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(afterOtherFailed, ZTLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SECTION_EXISTS);
    ZTLIBCErrSetEx(ZTLIB_ERR_HASH_SET, "errors_test", __LINE__);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_HASH_SET);
}

TEST(ErrorsTest, AnInjectedFaultFailsTheCallWithItsUsualCode) {
    ZPlatFaultReset();
    // Lets one call pass and then fails one. Of three allocations the second returns null, and the
    // count of 3 includes it.
    ZPlatFaultSet("ZTLIBCSzHashAlloc", 1, 1);
    ZTLIBSZHASH* first = ZTLIBCSzHashAlloc(1024);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ZTLIBCSzHashAlloc(1024), nullptr);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_OUT_OF_MEMORY);
    ZTLIBSZHASH* third = ZTLIBCSzHashAlloc(1024);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzHashAlloc"), 3);
    ZTLIBCSzHashFree(first);
    ZTLIBCSzHashFree(third);
    ZPlatFaultReset();
}

}  // namespace
