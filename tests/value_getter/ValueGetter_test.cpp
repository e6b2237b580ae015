// The family as a caller outside the library uses it: built by class, called and
// destroyed through the base, recognised again with dynamic_cast and typeid.

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/ValueGetterSystem.h>
#include <zantoperfevent/ValueGetterVolume.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "support/FakeResourceMonitor.h"
#include "support/LogCapture.h"

namespace {

using namespace ZANTO_PERF_EVENT;
using zpe_test::FakeResourceMonitor;

const char kReply[] =
    R"({"success":true,"data":{"System":[{"user_load":10,"system_load":5,"other_load":2}],)"
    R"("SpaceIO":[{"device":"","utilization":12}]}})";

TEST(ValueGetterTest, DerivedGettersWorkThroughTheBase) {
    const auto server = FakeResourceMonitor::replying(kReply);
    zpe_test::LogCapture log;  // the unmapped volume logs its mapping failure
    // Names long enough to live on the heap, so that a destructor that is skipped leaks.
    const std::string longName = "/volume-with-a-name-far-beyond-the-small-string-buffer";
    struct Case {
        const char* what;
        std::unique_ptr<ValueGetter> getter;
        double expected;
    };
    Case cases[] = {
        {"system", std::make_unique<ValueGetterSystem>(longName, ZANTOPERFEVENT_RESOURCE_CPU),
         17.0},
        {"volume", std::make_unique<ValueGetterVolume>(longName, ZANTOPERFEVENT_RESOURCE_CPU),
         12.0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ValueGetter& getter = *c.getter;
        EXPECT_EQ(getter._name, longName);
        EXPECT_EQ(getter._type, ZANTOPERFEVENT_RESOURCE_CPU);
        EXPECT_EQ(getter.GetHash(), "");
        EXPECT_DOUBLE_EQ(getter.GetValue(), c.expected);
        EXPECT_EQ(getter.GetHash(), "");
        c.getter.reset();  // through ValueGetter*
    }
}

TEST(ValueGetterTest, TypeInformationCrossesTheLibraryBoundary) {
    std::unique_ptr<ValueGetter> system =
        std::make_unique<ValueGetterSystem>("", ZANTOPERFEVENT_RESOURCE_MEMORY);
    zpe_test::LogCapture log;
    std::unique_ptr<ValueGetter> volume =
        std::make_unique<ValueGetterVolume>("/volume9", ZANTOPERFEVENT_RESOURCE_MEMORY);

    EXPECT_NE(dynamic_cast<ValueGetterSystem*>(system.get()), nullptr);
    EXPECT_EQ(dynamic_cast<ValueGetterVolume*>(system.get()), nullptr);
    ValueGetterVolume* asVolume = dynamic_cast<ValueGetterVolume*>(volume.get());
    ASSERT_NE(asVolume, nullptr);
    EXPECT_EQ(asVolume->_device, "");
    const ValueGetter& asBaseVolume = *volume;
    const ValueGetter& asBaseSystem = *system;
    EXPECT_EQ(typeid(asBaseVolume), typeid(ValueGetterVolume));
    EXPECT_NE(typeid(asBaseSystem), typeid(asBaseVolume));
}

}  // namespace
