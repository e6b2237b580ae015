// The monitor's systemd unit passes systemd's own check. systemd-analyze verify also
// checks that ExecStart names an executable, so the built tool is put at its installed
// path first: inside the private root, whose overlay throws the copy away. The units that
// it names (the resource-monitoring service's socket) are the daemon's, checked by its
// own tests.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/ShellCommand.h"

namespace {

using zpe::test::runShellCommand;

TEST(MonitorUnitTest, SystemdAnalyzeVerifyFindsNothing) {
    int status = 0;
    runShellCommand("command -v systemd-analyze", status);
    if (status != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    const std::string installed = ZPE_CLI_INSTALLED_PATH;
    const std::string folder = installed.substr(0, installed.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p " + folder + " && cp " ZPE_CLI_PATH " " + installed).c_str()),
              0);
    // Warnings (an unknown key, a bad value) leave the exit status 0: any output fails too.
    const std::string output = runShellCommand(
        "systemd-analyze verify " ZPE_CLI_UNIT_DIR "/zantoperfevent-monitor.service", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
}

}  // namespace
