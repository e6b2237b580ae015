#ifndef ZPE_TESTS_TOOLS_CLI_RUN_TOOL_H
#define ZPE_TESTS_TOOLS_CLI_RUN_TOOL_H

// Runs the zantoperfevent tool as a child process and collects its exit status, standard
// output and standard error, as a script would see them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/Spawn.h"

namespace zpe::test {

struct ToolResult {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

inline ToolResult runProgram(const std::string& path, const std::vector<std::string>& args) {
    ToolResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid =
        spawnProgram(argv, {{outPipe[1], STDOUT_FILENO}, {errPipe[1], STDERR_FILENO}});
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid > 0) {
        // Both pipes are drained together, so that a child filling one never blocks.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) {
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
}

// Runs the tool. In a sanitizer build a report of the tool's fails the test, whatever the
// exit status (an AddressSanitizer error exits with 1, which is also a failure status).
inline ToolResult runTool(const std::vector<std::string>& args) {
    ToolResult result = runProgram(ZPE_CLI_PATH, args);
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
    return result;
}

// Parses a tool's JSON output; a test fails on text that is not JSON.
inline bool parseJson(const std::string& text, Json::Value& ret_value) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &ret_value, &errors);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_TOOLS_CLI_RUN_TOOL_H
