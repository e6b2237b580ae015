#ifndef ZPE_TESTS_SHELL_COMMAND_H
#define ZPE_TESTS_SHELL_COMMAND_H

// Runs a shell command line and collects what it printed, standard error included, for
// the tests that drive outside tools (systemd-analyze, promtool).

#include <cstdio>
#include <string>

namespace zpe::test {

// The command's output; `ret_status` gets its wait status (-1 when it could not start).
inline std::string runShellCommand(const std::string& command, int& ret_status) {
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

}  // namespace zpe::test

#endif  // ZPE_TESTS_SHELL_COMMAND_H
