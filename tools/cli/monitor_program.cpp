#include "monitor_program.h"

#include <unistd.h>
#include <zantoutil/log.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace zpe::cli {

namespace {

// The program's name beside the tool, and its place relative to the tool's folder once
// installed, from CMake.
constexpr const char* kMonitorProgramName = "zantoperfevent-monitor";
#ifndef ZPE_MONITOR_PROGRAM_FROM_BINDIR
#define ZPE_MONITOR_PROGRAM_FROM_BINDIR "../libexec/zantoperfevent/zantoperfevent-monitor"
#endif

std::string toolFolder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    const std::string self(buf, static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

}  // namespace

std::string findMonitorProgram() {
    const std::string folder = toolFolder();
    const std::string candidates[] = {folder + "/" + kMonitorProgramName,
                                      folder + "/" + ZPE_MONITOR_PROGRAM_FROM_BINDIR};
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw tools::Failure("the monitor's program is missing: neither " + candidates[0] + " nor " +
                         candidates[1] + " can be run");
}

void execMonitorProgram(Context& ctx, const std::string& family,
                        const std::vector<std::string>& args) {
    const std::string program = findMonitorProgram();
    // The tool's results go through ctx.out, a copy of the original standard output, while
    // its standard output is pointed away from the library's prints: the program gets the
    // original back, and sets up its own.
    std::fflush(ctx.out);
    if (ctx.out != stdout) {
        std::fflush(stdout);
        dup2(fileno(ctx.out), STDOUT_FILENO);
    }
    std::vector<std::string> words{program};
    if (ctx.verbose) {
        words.emplace_back("--verbose");
    }
    words.push_back(family);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    throw tools::Failure("cannot run " + program + ": " + zpe::errnoText(errno).text);
}

// The commands that the monitor's program runs.
int runMonitor(Context& ctx, const std::vector<std::string>& args) {
    execMonitorProgram(ctx, "monitor", args);
}
int runMetrics(Context& ctx, const std::vector<std::string>& args) {
    execMonitorProgram(ctx, "metrics", args);
}
int runEvents(Context& ctx, const std::vector<std::string>& args) {
    execMonitorProgram(ctx, "events", args);
}
int runHistory(Context& ctx, const std::vector<std::string>& args) {
    execMonitorProgram(ctx, "history", args);
}

}  // namespace zpe::cli
