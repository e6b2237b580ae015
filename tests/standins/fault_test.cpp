// The fault seam of the stand-ins switches on with the process's first ZPlatFaultSet or
// ZPlatFaultReset; until then a call is neither counted nor failed. One test, so that
// nothing in this process has switched the seams on before it starts.
#include <gtest/gtest.h>

#include <zantoplatform/ztlib.h>
#include "fault/fault.h"

namespace {

// Allocates and frees a string list; true when the allocation succeeded.
bool allocateList() {
    ZTLIBSZLIST* list = ZTLIBCSzListAlloc(8);
    ZTLIBCSzListFree(list);
    return list != nullptr;
}

TEST(FaultSeamTest, SwitchesOnWithTheFirstSetOrReset) {
    // Off: neither counted nor failed, through the call sites' macro and by name.
    EXPECT_TRUE(allocateList());
    EXPECT_EQ(ZPlatFaultHit("ZTLIBCSzListAlloc"), 0);
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzListAlloc"), 0);

    // Arming a fault switches the seams on: the next call fails, and is counted.
    ZPlatFaultSet("ZTLIBCSzListAlloc", 0, 1);
    EXPECT_FALSE(allocateList());
    EXPECT_TRUE(allocateList());
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzListAlloc"), 2);

    // A reset zeroes the counters and leaves the seams on.
    ZPlatFaultReset();
    EXPECT_TRUE(allocateList());
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzListAlloc"), 1);
    ZPlatFaultReset();
}

}  // namespace
