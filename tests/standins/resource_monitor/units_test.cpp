// The shipped systemd units pass systemd's own check. systemd-analyze verify also checks
// that ExecStart names an executable and that the manual page in Documentation= exists, so
// the built service and its page are put at their installed paths first: inside the
// private root, whose overlay throws the copies away.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/ShellCommand.h"

namespace {

using zpe::test::runShellCommand;

TEST(UnitsTest, SystemdAnalyzeVerifyFindsNothing) {
    int status = 0;
    runShellCommand("command -v systemd-analyze", status);
    if (status != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    const std::string installed = ZPE_RESMOND_INSTALLED_PATH;
    const std::string folder = installed.substr(0, installed.rfind('/'));
    ASSERT_EQ(
        std::system(
            ("mkdir -p " + folder + " && cp " ZPE_RESOURCE_MONITOR_BIN " " + installed).c_str()),
        0);
    struct stat page {};
    if (stat(ZPE_RESMOND_MAN_PAGE, &page) != 0) {
        GTEST_SKIP() << "the manual page was not built (scdoc is not installed)";
    }
    ASSERT_EQ(std::system("mkdir -p /usr/share/man/man8 && cp " ZPE_RESMOND_MAN_PAGE
                          " /usr/share/man/man8/"),
              0);
    // Warnings (an unknown key, a bad value) leave the exit status 0: any output fails too.
    const std::string output =
        runShellCommand("systemd-analyze verify " ZPE_UNIT_DIR "/zanto-resmond.socket " ZPE_UNIT_DIR
                        "/zanto-resmond.service",
                        status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
}

}  // namespace
