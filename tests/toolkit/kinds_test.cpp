// The table of kinds and resources: it has a row for every pair that the public API
// measures, with the facts that the diagnosis of a missing value relies on, and the
// lookups of units, quantities and names read the right row.

#include "kinds.h"

#include <zantoperfevent/value_get.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zpe::tools;
using namespace ZANTO_PERF_EVENT;

// Walks the full grid of kinds and resources, then the resource names, then the table's own rows.
// Grid and rows check each other: the grid finds a measured pair that has no row, and the pass
// over the rows finds one that measures() does not confirm. Both loops step through the API's
// constants as integers, so a constant added after the last one named here stays untested until
// the bound moves.
TEST(KindsTest, TableCoversEveryKindAndResourceOfTheApi) {
    for (int type = ZANTOPERFEVENT_OBJECT_SYSTEM; type <= ZANTOPERFEVENT_OBJECT_INTERNAL; ++type) {
        const KindInfo* kind = kindOfType(type);
        // Must be an assertion that stops the test, because kind is dereferenced in the inner
        // loop.
        ASSERT_NE(kind, nullptr) << type;
        for (int resource = ZANTOPERFEVENT_RESOURCE_CPU;
             resource <= ZANTOPERFEVENT_RESOURCE_CRASH_DUMP; ++resource) {
            const PairFacts* pair = findPairFacts(kind->kind, resource);
            // Comparing two truth values checks both directions: a measured pair without a row
            // fails, and so does a row for a pair that is not measured.
            EXPECT_EQ(pair != nullptr, measures(*kind, resource)) << kind->name << " " << resource;
            // The same rule for the lookup that takes the API's raw type number instead of the
            // kind.
            EXPECT_EQ(quantityOf(type, resource) != nullptr, measures(*kind, resource))
                << kind->name << " " << resource;
        }
    }
    for (int resource = ZANTOPERFEVENT_RESOURCE_CPU; resource <= ZANTOPERFEVENT_RESOURCE_CRASH_DUMP;
         ++resource) {
        const std::string name = resourceName(resource);
        // A name that is just the resource's number in decimal counts as no name.
        EXPECT_NE(name, std::to_string(resource)) << "resource " << resource << " has no name";
        // The name must also parse back to the same resource, so two resources cannot share one.
        EXPECT_EQ(parseResource(name, "--resource"), resource) << name;
    }
    for (const PairFacts& pair : allPairs()) {
        const std::string where = std::string(kindInfo(pair.kind).name) + " " + pair.resourceName;
        EXPECT_TRUE(measures(kindInfo(pair.kind), pair.resource)) << where;
        // Two rows of one resource must not name it differently.
        EXPECT_EQ(resourceName(pair.resource), pair.resourceName) << where;
        // The diagnosis of a missing value builds its sentence from these.
        if (pair.kind == ObjectKind::System || pair.kind == ObjectKind::Volume) {
            EXPECT_NE(pair.daemonFigure, nullptr) << where;
        }
        if (pair.kind == ObjectKind::Internal) {
            EXPECT_NE(pair.failure, nullptr) << where;
        }
        // A row may leave one of the two factors at zero, but not both.
        EXPECT_TRUE(pair.quantity.toBase != 0 || pair.quantity.fromBase != 0) << where;
    }
}

// Each case is looked up twice, by kind for the unit and by raw type for the quantity, so the two
// paths must agree on the pair.
TEST(KindsTest, LookupsReadTheRowOfThePair) {
    const struct {
        int type;
        int resource;
        const char* unit;
        const char* family;  // null: no quantity
        // The same measurement twice, first in the unit above and then in the family's base unit:
        // 29 % is the ratio 0.29, 2 kB/s is 2000 bytes per second (factor 1000), and 2 MiB is 2 *
        // 1048576 = 2097152 bytes.
        double ownValue;
        double baseValue;
        // Differs from "obj" only in the two filesystem rows, where the resource itself decides
        // the path. Null in rows without a quantity, which never reach the comparison.
        const char* object;  // the object label's value for a rule on "obj"
    } cases[] = {
        {ZANTOPERFEVENT_OBJECT_SYSTEM, ZANTOPERFEVENT_RESOURCE_CPU, "%",
         "zantoperfevent_system_cpu_usage_ratio", 29, 0.29, "obj"},
        {ZANTOPERFEVENT_OBJECT_SYSTEM, ZANTOPERFEVENT_RESOURCE_LOAD_15MIN, "load",
         "zantoperfevent_system_load15", 1.5, 1.5, "obj"},
        {ZANTOPERFEVENT_OBJECT_SYSTEM, ZANTOPERFEVENT_RESOURCE_DISK_IO, "count", nullptr, 0, 0,
         nullptr},
        // A volume measures its utilisation whatever the resource.
        {ZANTOPERFEVENT_OBJECT_VOLUME, ZANTOPERFEVENT_RESOURCE_CPU, "%",
         "zantoperfevent_volume_io_utilization_ratio", 50, 0.5, "obj"},
        {ZANTOPERFEVENT_OBJECT_VOLUME, ZANTOPERFEVENT_RESOURCE_CRASH_DUMP, "%",
         "zantoperfevent_volume_io_utilization_ratio", 100, 1.0, "obj"},
        {ZANTOPERFEVENT_OBJECT_LUN, ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR, "kB/s",
         "zantoperfevent_lun_throughput_bytes_per_second", 2, 2000, "obj"},
        {ZANTOPERFEVENT_OBJECT_LUN, ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR, "ms",
         "zantoperfevent_lun_latency_seconds", 250, 0.25, "obj"},
        {ZANTOPERFEVENT_OBJECT_LUN, ZANTOPERFEVENT_RESOURCE_CPU, "count", nullptr, 0, 0, nullptr},
        {ZANTOPERFEVENT_OBJECT_SERVICE, ZANTOPERFEVENT_RESOURCE_CPU, "%",
         "zantoperfevent_service_cpu_usage_ratio", 7, 0.07, "obj"},
        {ZANTOPERFEVENT_OBJECT_SERVICE, ZANTOPERFEVENT_RESOURCE_MEMORY, "MiB",
         "zantoperfevent_service_memory_bytes", 2, 2097152, "obj"},
        {ZANTOPERFEVENT_OBJECT_SERVICE, ZANTOPERFEVENT_RESOURCE_DISK_IO, "MiB/s",
         "zantoperfevent_service_disk_io_bytes_per_second", 0.5, 524288, "obj"},
        {ZANTOPERFEVENT_OBJECT_INTERNAL, ZANTOPERFEVENT_RESOURCE_ROOT_USAGE, "%",
         "zantoperfevent_filesystem_usage_ratio", 10, 0.1, "/"},
        {ZANTOPERFEVENT_OBJECT_INTERNAL, ZANTOPERFEVENT_RESOURCE_TMP_USAGE, "%",
         "zantoperfevent_filesystem_usage_ratio", 10, 0.1, "/tmp"},
        {ZANTOPERFEVENT_OBJECT_INTERNAL, ZANTOPERFEVENT_RESOURCE_CRASH_DUMP, "count",
         "zantoperfevent_crash_dump_files", 3, 3, "obj"},
        {ZANTOPERFEVENT_OBJECT_INTERNAL, ZANTOPERFEVENT_RESOURCE_MEMORY, "count", nullptr, 0, 0,
         nullptr},
    };
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.type) + " " + std::to_string(c.resource);
        // Checked before the branch on the family, so a pair without a quantity must still give
        // the unit "count". The kind is dereferenced unchecked: a new case needs a type that
        // kindOfType knows.
        EXPECT_STREQ(unitSymbol(unitOf(kindOfType(c.type)->kind, c.resource)), c.unit) << where;
        const Quantity* quantity = quantityOf(c.type, c.resource);
        if (c.family == nullptr) {
            EXPECT_EQ(quantity, nullptr) << where;
            continue;
        }
        // Ends the whole test, not just this case, since the lines below dereference the quantity.
        ASSERT_NE(quantity, nullptr) << where;
        EXPECT_STREQ(quantity->family, c.family) << where;
        // Compares within a few units in the last place, as ratios such as 0.29 have no exact
        // binary form.
        EXPECT_DOUBLE_EQ(toBaseUnit(*quantity, c.ownValue), c.baseValue) << where;
        EXPECT_EQ(objectLabelValue(*quantity, "obj"), c.object) << where;
    }
    // Types just above and below the known ones must give null, not a neighbouring kind's row.
    EXPECT_EQ(quantityOf(5, ZANTOPERFEVENT_RESOURCE_CPU), nullptr);
    EXPECT_EQ(quantityOf(-1, ZANTOPERFEVENT_RESOURCE_CPU), nullptr);
}

}  // namespace
