#include "measure.h"

#include <gtest/gtest.h>
#include <zantoperfevent/ValueGetter.h>

#include <algorithm>
#include <string>

#include "objects.h"
#include "support/LogCapture.h"

namespace {

// A volume that no block device backs: one measurement is one line of the library's log,
// from the one getter that maps it, not a second from the diagnosis of the missing value.
TEST(MeasureValueTest, AnUnmappedVolumeIsLoggedOncePerMeasurement) {
    const zpe::tools::KindInfo& volume = zpe::tools::parseKind("volume", "--type");
    zpe::test::LogCapture log;
    const zpe::tools::Measurement measured = zpe::tools::measureValue(
        volume, "/volume-none", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_DISK_IO);
    EXPECT_FALSE(measured.value);
    EXPECT_EQ(measured.reason.cause, zpe::tools::NoValueCause::NoBlockDevice);
    EXPECT_EQ(measured.reason.text, "volume /volume-none is not mounted from a block device");
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Get volume mapping device fail.") !=
                                       std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);
}

}  // namespace
