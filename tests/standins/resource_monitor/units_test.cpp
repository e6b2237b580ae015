// The shipped systemd units of the resource-monitoring service pass systemd's own check,
// with the built service and its manual page at their installed paths.

#include <gtest/gtest.h>

#include "support/UnitVerify.h"

namespace {

TEST(UnitsTest, SystemdAnalyzeVerifyFindsNothing) {
    zpe::test::expectUnitsVerify(
        {ZPE_RESOURCE_MONITOR_BIN, ZPE_RESMOND_INSTALLED_PATH, ZPE_RESMOND_MAN_PAGE,
         ZPE_UNIT_DIR "/zanto-resmond.socket " ZPE_UNIT_DIR "/zanto-resmond.service"});
}

}  // namespace
