// The monitor's systemd unit passes systemd's own check. systemd-analyze verify also
// checks that ExecStart names an executable, so the built tool is put at its installed
// path first: inside the private root, whose overlay throws the copy away. The
// resource-monitoring service's units are checked with it, as the monitor's unit names
// its socket.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string run(const std::string& command, int& ret_status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ret_status = -1;
        return output;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        output.append(buf, n);
    }
    ret_status = pclose(pipe);
    return output;
}

TEST(MonitorUnitTest, SystemdAnalyzeVerifyFindsNothing) {
    int status = 0;
    run("command -v systemd-analyze", status);
    if (status != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    for (const auto& [built, installed] :
         {std::pair<std::string, std::string>{ZPE_CLI_PATH, ZPE_CLI_INSTALLED_PATH},
          {ZPE_RESOURCE_MONITOR_BIN, ZPE_RESMOND_INSTALLED_PATH}}) {
        const std::string folder = installed.substr(0, installed.rfind('/'));
        ASSERT_EQ(std::system(("mkdir -p " + folder + " && cp " + built + " " + installed).c_str()),
                  0);
    }
    // Warnings (an unknown key, a bad value) leave the exit status 0: any output fails too.
    const std::string output =
        run("systemd-analyze verify " ZPE_CLI_UNIT_DIR
            "/zantoperfevent-monitor.service " ZPE_RESMOND_UNIT_DIR
            "/zanto-resmond.socket " ZPE_RESMOND_UNIT_DIR "/zanto-resmond.service",
            status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
}

}  // namespace
