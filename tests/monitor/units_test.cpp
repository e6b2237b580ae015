// The monitor's systemd unit passes systemd's own check. systemd-analyze verify also
// checks that ExecStart names an executable, so the built tool is put at its installed
// path first, and the built manual pages, which the unit names, where man finds them:
// inside the private root, whose overlay throws the copies away. The units that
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
    if (std::system("ls " ZPE_MAN_DIR "/*.[1-8] >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the manual pages were not built (scdoc is not installed)";
    }
    ASSERT_EQ(std::system("for page in " ZPE_MAN_DIR "/*.[1-8]; do"
                          " dir=/usr/share/man/man${page##*.};"
                          " mkdir -p $dir && cp $page $dir/ || exit 1; done"),
              0);
    // Warnings (an unknown key, a bad value) leave the exit status 0: any output fails too.
    const std::string output = runShellCommand(
        "systemd-analyze verify " ZPE_CLI_UNIT_DIR "/zantoperfevent-monitor.service", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
}

}  // namespace
