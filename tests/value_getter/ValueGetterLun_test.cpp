#include <zantoperfevent/ValueGetterLun.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault.h"
#include "support/LogCapture.h"

namespace {

using ZANTO_PERF_EVENT::ValueGetterLun;
using ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TYPE;

constexpr const char* kSourceCall = "GetZantoiscsitopInfoStructs";
constexpr const char* kStatsPath = "/var/lib/zanto/iscsi/iscsitop.stats";

// Columns: name, target, read and write throughput, read and write latency.
// "lun-live" is the only record a case changes; every other case reads the rest, so it
// does not matter which case's call renewed the process-wide snapshot.
const std::string kStats =
    "# name\ttarget\tread B/s\twrite B/s\tread us\twrite us\n"
    "lun-a\tiqn.2026-01.zanto:target-a\t250\t750\t3\t0\n"
    "lun-b\tiqn.2026-01.zanto:target-b\t750\t250\t0\t3\n"
    "lun-huge\tiqn.2026-01.zanto:target-h\t1\t9223372036854775808\t18446744073709551615\t2\n"
    "lun-twice\tfirst\t1000\t0\t0\t0\n"
    "lun-twice\tsecond\t5000\t0\t0\t0\n";

std::string liveRecord(int readThroughput) {
    return "lun-live\tiqn.2026-01.zanto:live\t" + std::to_string(readThroughput) + "\t0\t0\t0\n";
}

void writeStats(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(kStatsPath).parent_path());
    std::ofstream(kStatsPath, std::ios::trunc) << text;
}

// Lets the snapshot that any earlier case took grow stale (older than 1 s), so that the
// next GetValue of the process asks the source again.
void waitOutTheSnapshot() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

class ValueGetterLunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeStats(kStats + liveRecord(1000));
        ZPlatFaultReset();
    }
    void TearDown() override { ZPlatFaultReset(); }
};

TEST_F(ValueGetterLunTest, TakesTheLargerCounterOfThePairInThousands) {
    struct Case {
        const char* name;
        int resource;
        double expected;
        const char* target;
    };
    const Case cases[] = {
        {"lun-a", 7, 0.75, "iqn.2026-01.zanto:target-a"},
        {"lun-a", 6, 0.003, "iqn.2026-01.zanto:target-a"},
        {"lun-b", 7, 0.75, "iqn.2026-01.zanto:target-b"},
        {"lun-b", 6, 0.003, "iqn.2026-01.zanto:target-b"},
        // Compared as unsigned 64-bit numbers: 2^63 and 2^64 - 1 are the larger ones.
        {"lun-huge", 7, 9223372036854775808.0 / 1000.0, "iqn.2026-01.zanto:target-h"},
        {"lun-huge", 6, 18446744073709551615.0 / 1000.0, "iqn.2026-01.zanto:target-h"},
        // The first record of a name wins.
        {"lun-twice", 7, 1.0, "first"},
        // Another resource has no value, but the record is still looked up.
        {"lun-a", 8, -1.0, "iqn.2026-01.zanto:target-a"},
        {"lun-b", 0, -1.0, "iqn.2026-01.zanto:target-b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " resource " + std::to_string(c.resource));
        ValueGetterLun getter(c.name, static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(c.resource));
        EXPECT_DOUBLE_EQ(getter.GetValue(), c.expected);
        EXPECT_EQ(getter._lunText, c.target);
        EXPECT_EQ(getter.GetHash(), "");
    }
}

TEST_F(ValueGetterLunTest, AnUnknownNameHasNoValueAndKeepsTheText) {
    zpe::test::LogCapture capture;
    // Names must match whole: neither a prefix nor a longer name is the LUN.
    for (const char* name : {"lun-c", "lun", "lun-a ", "lun-aa", ""}) {
        SCOPED_TRACE(name);
        ValueGetterLun getter(name, ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR);
        getter._lunText = "previous";
        EXPECT_EQ(getter.GetValue(), -1.0);
        EXPECT_EQ(getter._lunText, "previous");
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ValueGetterLunTest, GettersShareOneSnapshotWithinTheSecondAndRenewItLater) {
    waitOutTheSnapshot();
    ValueGetterLun live("lun-live", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR);
    ValueGetterLun other("lun-a", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR);
    {
        // The snapshot belongs to the process, not to the getter that took it.
        ValueGetterLun first("lun-live", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR);
        EXPECT_DOUBLE_EQ(first.GetValue(), 1.0);
    }
    EXPECT_EQ(ZPlatCallCount(kSourceCall), 1);

    // The source changes, but within the second every getter answers from the snapshot.
    writeStats(kStats + liveRecord(4000));
    EXPECT_DOUBLE_EQ(other.GetValue(), 0.003);
    EXPECT_DOUBLE_EQ(live.GetValue(), 1.0);
    EXPECT_EQ(ZPlatCallCount(kSourceCall), 1);

    waitOutTheSnapshot();
    EXPECT_DOUBLE_EQ(live.GetValue(), 4.0);
    EXPECT_DOUBLE_EQ(other.GetValue(), 0.003);
    EXPECT_EQ(ZPlatCallCount(kSourceCall), 2);
}

TEST_F(ValueGetterLunTest, AFailingSourceIsLoggedAndAskedAgainAtTheNextCall) {
    waitOutTheSnapshot();
    ZPlatFaultSet(kSourceCall, 0, 2);
    zpe::test::LogCapture capture;
    ValueGetterLun getter("lun-a", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR);

    EXPECT_EQ(getter.GetValue(), -1.0);
    EXPECT_EQ(getter.GetValue(), -1.0);
    EXPECT_EQ(ZPlatCallCount(kSourceCall), 2);
    EXPECT_EQ(capture.linesWithoutNumbers(),
              std::vector<std::string>(2, "ValueGetter:N Get zantoiscsitop info fail."));
    EXPECT_EQ(getter._lunText, "");

    // The failure left no snapshot behind: the next call asks again, and gets an answer.
    EXPECT_DOUBLE_EQ(getter.GetValue(), 0.75);
    EXPECT_EQ(ZPlatCallCount(kSourceCall), 3);
}

}  // namespace
