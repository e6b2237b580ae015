// zantoperfevent: the command-line tool of the performance-event library. It works on the
// rule configuration, measures values, reads and marks the shared rule-reached state,
// lists the service catalogue and runs the reference monitor.
//
// Exit status: 0 success, 1 failure, 2 bad usage.

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "text.h"

namespace {

using zpe::cli::Context;

struct Family {
    const char* name;
    const char* summary;
    bool hasCommands;  // "rules add": the second word names a command of the family
    int (*run)(Context&, const std::vector<std::string>&);
};

const Family kFamilies[] = {
    {"rules", "list, show, add, change and delete performance-event rules", true,
     zpe::cli::runRules},
    {"value", "measure one resource of one object now", false, zpe::cli::runValue},
    {"reached", "read and mark the shared rule-reached state", true, zpe::cli::runReached},
    {"services", "list the service catalogue", false, zpe::cli::runServices},
    {"monitor", "measure the enabled rules and mark them reached", false, zpe::cli::runMonitor},
    {"metrics", "measure the enabled rules once, in Prometheus's format", false,
     zpe::cli::runMetrics},
};

void printHelp(std::FILE* out) {
    std::fputs(
        "Usage: zantoperfevent [--verbose] COMMAND [ARG]...\n\n"
        "The performance-event tool: rules, live values, the rule-reached state, the\n"
        "service catalogue and the reference monitor.\n\n"
        "Commands:\n",
        out);
    for (const Family& family : kFamilies) {
        std::fprintf(out, "  %-10s %s\n", family.name, family.summary);
    }
    std::fputs(
        "\nOptions:\n"
        "  -v, --verbose  show the library's log messages on standard error\n"
        "  -h, --help     show this help\n\n"
        "'zantoperfevent COMMAND --help' describes a command.\n"
        "Exit status: 0 success, 1 failure, 2 bad usage.\n",
        out);
}

// Results go to the original standard output through their own stream; the process's
// standard output is pointed at standard error, because a library call may print a
// message there (the volume getter does), which would break a table or a JSON document.
std::FILE* separateResultStream() {
    std::fflush(stdout);
    const int resultFd = dup(STDOUT_FILENO);
    if (resultFd < 0) {
        return stdout;
    }
    std::FILE* out = fdopen(resultFd, "w");
    if (out == nullptr) {
        close(resultFd);
        return stdout;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Context ctx;
    ctx.out = separateResultStream();

    std::string prog = "zantoperfevent";
    int status = zpe::cli::kExitOk;
    try {
        // Every text the tool stores or prints comes from its arguments; refused here, a
        // byte sequence that is not UTF-8 never reaches the rule file or a JSON document.
        for (size_t i = 0; i < args.size(); ++i) {
            if (!zpe::cli::isValidUtf8(args[i])) {
                throw zpe::cli::UsageError("argument " + std::to_string(i + 1) +
                                           " is not valid UTF-8 text");
            }
        }
        while (!args.empty() && (args[0] == "--verbose" || args[0] == "-v")) {
            // The library logs through syslog; without a log daemon its messages are lost
            // unless they are copied to standard error.
            openlog("zantoperfevent", LOG_PERROR, LOG_USER);
            args.erase(args.begin());
        }
        if (args.empty()) {
            throw zpe::cli::UsageError("missing command");
        }

        if (args[0] == "--help" || args[0] == "-h") {
            printHelp(ctx.out);
        } else {
            const Family* family = nullptr;
            for (const Family& candidate : kFamilies) {
                if (args[0] == candidate.name) {
                    family = &candidate;
                }
            }
            if (family == nullptr) {
                throw zpe::cli::UsageError("unknown command '" + args[0] + "'");
            }
            prog += " " + args[0];
            if (family->hasCommands && args.size() > 1 && args[1][0] != '-') {
                prog += " " + args[1];
            }
            const std::vector<std::string> rest(args.begin() + 1, args.end());
            status = family->run(ctx, rest);
        }
    } catch (const zpe::cli::UsageError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), e.what(), prog.c_str());
        status = zpe::cli::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", prog.c_str(), e.what());
        status = zpe::cli::kExitFailure;
    }
    if (std::fflush(ctx.out) != 0 && status == zpe::cli::kExitOk) {
        std::fprintf(stderr, "%s: cannot write the output: %s\n", prog.c_str(),
                     std::strerror(errno));
        status = zpe::cli::kExitFailure;
    }
    return status;
}
