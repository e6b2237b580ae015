// The family as a caller outside the library uses it: built by class, called and
// destroyed through the base, recognised again with dynamic_cast and typeid.

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/ValueGetterLun.h>
#include <zantoperfevent/ValueGetterQorInternal.h>
#include <zantoperfevent/ValueGetterSystem.h>
#include <zantoperfevent/ValueGetterVolume.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>

#include "support/FakeResourceMonitor.h"
#include "support/LogCapture.h"

namespace {

using namespace ZANTO_PERF_EVENT;
using zpe::test::FakeResourceMonitor;

const char kReply[] =
    R"({"success":true,"data":{"System":[{"user_load":10,"system_load":5,"other_load":2}],)"
    R"("SpaceIO":[{"device":"","utilization":12}]}})";

TEST(ValueGetterTest, DerivedGettersWorkThroughTheBase) {
    const auto server = FakeResourceMonitor::replying(kReply);
    zpe::test::LogCapture log;  // the unmapped volume logs its mapping failure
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
    zpe::test::LogCapture log;  // the unmapped volume logs its mapping failure
    std::unique_ptr<ValueGetter> getters[] = {
        std::make_unique<ValueGetterSystem>("", ZANTOPERFEVENT_RESOURCE_MEMORY),
        std::make_unique<ValueGetterVolume>("/volume9", ZANTOPERFEVENT_RESOURCE_MEMORY),
        std::make_unique<ValueGetterLun>("lun-a", ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR),
        std::make_unique<ValueGetterQorInternal>("", ZANTOPERFEVENT_RESOURCE_ROOT_USAGE),
    };
    const std::type_info* types[] = {&typeid(ValueGetterSystem), &typeid(ValueGetterVolume),
                                     &typeid(ValueGetterLun), &typeid(ValueGetterQorInternal)};
    for (size_t i = 0; i < std::size(getters); ++i) {
        SCOPED_TRACE(types[i]->name());
        const ValueGetter& getter = *getters[i];
        EXPECT_EQ(typeid(getter), *types[i]);
        // Each one is recognised as its own class and as no other.
        EXPECT_EQ(dynamic_cast<const ValueGetterSystem*>(&getter) != nullptr, i == 0);
        EXPECT_EQ(dynamic_cast<const ValueGetterVolume*>(&getter) != nullptr, i == 1);
        EXPECT_EQ(dynamic_cast<const ValueGetterLun*>(&getter) != nullptr, i == 2);
        EXPECT_EQ(dynamic_cast<const ValueGetterQorInternal*>(&getter) != nullptr, i == 3);
    }
    EXPECT_EQ(dynamic_cast<ValueGetterVolume&>(*getters[1])._device, "");
}

}  // namespace
