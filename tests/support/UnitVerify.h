#ifndef ZPE_TESTS_UNIT_VERIFY_H
#define ZPE_TESTS_UNIT_VERIFY_H

// systemd's own check of shipped units, in a test's private root. systemd-analyze verify
// also checks that ExecStart names an executable and that the manual pages of
// Documentation= exist, so the built program and pages are put at their installed paths
// first: the private root's overlay throws the copies away.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/ShellCommand.h"

namespace zpe::test {

struct UnitsToVerify {
    std::string program;        // the built program that ExecStart names
    std::string installedPath;  // where ExecStart names it
    std::string manPages;       // the built pages, shell words (globs allowed): NAME.SECTION
    std::string units;          // the unit files, shell words
};

// Skips the test when systemd-analyze or the built pages are missing; fails it when the
// check finds anything, even a warning that leaves its exit status 0.
inline void expectUnitsVerify(const UnitsToVerify& check) {
    int status = 0;
    runShellCommand("command -v systemd-analyze", status);
    if (status != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    const std::string folder = check.installedPath.substr(0, check.installedPath.rfind('/'));
    ASSERT_EQ(
        std::system(
            ("mkdir -p " + folder + " && cp " + check.program + " " + check.installedPath).c_str()),
        0);
    if (std::system(("ls " + check.manPages + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "the manual pages were not built (scdoc is not installed)";
    }
    ASSERT_EQ(std::system(("for page in " + check.manPages +
                           "; do dir=/usr/share/man/man${page##*.};"
                           " mkdir -p $dir && cp $page $dir/ || exit 1; done")
                              .c_str()),
              0);
    const std::string output = runShellCommand("systemd-analyze verify " + check.units, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_UNIT_VERIFY_H
