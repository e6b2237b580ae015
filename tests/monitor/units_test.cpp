// The monitor's systemd units (the monitor's and its history's rrdcached) pass systemd's
// own check, with the built tool at its installed path and the built manual pages, which
// the units name, where man finds them. The units that they name besides (the
// resource-monitoring service's socket) are the daemon's, checked by its own tests.

#include <gtest/gtest.h>

#include "support/UnitVerify.h"

namespace {

TEST(MonitorUnitTest, SystemdAnalyzeVerifyFindsNothing) {
    zpe::test::expectUnitsVerify({ZPE_CLI_PATH, ZPE_CLI_INSTALLED_PATH, ZPE_MAN_DIR "/*.[1-8]",
                                  ZPE_CLI_UNIT_DIR
                                  "/zantoperfevent-monitor.service " ZPE_CLI_UNIT_DIR
                                  "/zantoperfevent-rrdcached.service"});
}

}  // namespace
