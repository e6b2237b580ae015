/*
 * Checks that zpe::Owned calls its free function once for a handle it still holds, and that outPtr
 * leaves the owner with whatever a C-style call stored. The free function records ids in one
 * process-wide multiset, which the tests compare with the ids they expect, so it has to be emptied
 * before each measurement.
 */
#include <zantoutil/owned.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// A handle type whose frees are recorded, so that a test sees each free and any double one.
struct Handle {
    int id;
};

std::multiset<int>& freed() {
    static std::multiset<int> ids;
    return ids;
}

void freeHandle(Handle* handle) {
    freed().insert(handle->id);
    delete handle;
}

using HandleOwner = zpe::Owned<Handle, freeHandle>;

// The shapes of call that outPtr lends a handle to.
int fillEmpty(Handle** ret_handle) {
    *ret_handle = new Handle{2};
    return 0;
}

// Frees the old handle itself, so an owner that freed it again would put its id in the record
// twice.
int replaceFreeingOld(Handle** handle) {
    freeHandle(*handle);
    *handle = new Handle{3};
    return 0;
}

int failLeavingHandle(Handle** /*handle*/) {
    return -1;
}

class OwnedTest : public ::testing::Test {
  protected:
    void SetUp() override { freed().clear(); }
};

TEST_F(OwnedTest, FreesWhatItHoldsOnceAndNothingItReleased) {
    Handle* released = nullptr;
    {
        const HandleOwner held(new Handle{1});
        HandleOwner given(new Handle{9});
        released = given.release();
        const HandleOwner empty;
    }
    // Only held is freed at the end of the block: 9 was released, and freeHandle would dereference
    // null if the empty owner called it.
    EXPECT_EQ(freed(), (std::multiset<int>{1}));
    // Deleted directly, past freeHandle, so that the id is not recorded.
    delete released;
}

TEST_F(OwnedTest, OutPtrLeavesTheOwnerWithWhatTheCallLeft) {
    struct Case {
        const char* call;
        int (*fill)(Handle**);
        int initialId;  // 0: the owner starts empty
        int heldId;     // after the call; 0 for none
        std::multiset<int> freedDuringCall;
    };
    const Case cases[] = {
        {"fills an empty owner", fillEmpty, 0, 2, {}},
        {"frees the old handle and gives a new one", replaceFreeingOld, 1, 3, {1}},
        {"fails and keeps the handle", failLeavingHandle, 1, 1, {}},
        {"fails on an empty owner", failLeavingHandle, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        freed().clear();
        HandleOwner owner(c.initialId == 0 ? nullptr : new Handle{c.initialId});
        c.fill(zpe::outPtr(owner));
        EXPECT_EQ(freed(), c.freedDuringCall);
        EXPECT_EQ(owner == nullptr ? 0 : owner->id, c.heldId);
        owner.reset();
        // What the call freed plus what the owner still held: the replacing row expects 1 during
        // the call and 1 and 3 after the reset.
        std::multiset<int> all = c.freedDuringCall;
        if (c.heldId != 0) {
            all.insert(c.heldId);
        }
        EXPECT_EQ(freed(), all);
    }
}

}  // namespace
