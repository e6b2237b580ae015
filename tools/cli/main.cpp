// zantoperfevent: the command-line tool of the performance-event library. It works on the
// rule configuration, measures values, reads and marks the shared rule-reached state,
// lists the service catalogue and runs the reference monitor.
//
// Exit status: 0 success, 1 failure, 2 bad usage.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>
#include <zantoutil/log.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "text.h"

// The project's version, from CMake.
#ifndef ZPE_VERSION
#define ZPE_VERSION "unknown"
#endif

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
    {"events", "the events that the running monitor keeps", false, zpe::cli::runEvents},
    {"history", "print a rule's history that the monitor kept on disk", false,
     zpe::cli::runHistory},
};

void printHelp(std::FILE* out) {
    std::fputs(
        "Usage: zantoperfevent [--verbose] COMMAND [ARG]...\n"
        "       zantoperfevent --version\n\n"
        "The performance-event tool: rules, live values, the rule-reached state, the\n"
        "service catalogue and the reference monitor.\n\n"
        "Commands:\n",
        out);
    for (const Family& family : kFamilies) {
        std::fprintf(out, "  %-10s %s\n", family.name, family.summary);
    }
    std::fputs(
        "\nOptions:\n"
        "  -v, --verbose  show the library's log messages and output on standard error\n"
        "  -V, --version  show the version\n"
        "  -h, --help     show this help\n\n"
        "'zantoperfevent COMMAND --help' describes a command.\n"
        "Exit status: 0 success, 1 failure, 2 bad usage.\n",
        out);
}

// Results go to the original standard output through a stream of their own, and the
// process's standard output is pointed elsewhere: a library call may print there (the
// volume getter does, with no line end), which would break a table or a JSON document.
// Without --verbose that text is dropped; with it, a thread copies each piece of it to
// standard error on a line of its own.
class LibraryOutput {
  public:
    std::FILE* start(bool verbose) {
        std::fflush(stdout);
        const int resultFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        std::FILE* out = resultFd >= 0 ? fdopen(resultFd, "w") : nullptr;
        if (out == nullptr) {
            if (resultFd >= 0) {
                close(resultFd);
            }
            return stdout;
        }
        int pipeFds[2] = {-1, -1};
        if (verbose && pipe2(pipeFds, O_CLOEXEC) == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[1]);
            // Signals stay with the threads that wait for them (the monitor's main thread):
            // this one is started with all of them blocked.
            sigset_t all;
            sigset_t previous;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous);
            _copier = std::thread(copyToStandardError, pipeFds[0]);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        } else {
            const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(devNull >= 0 ? devNull : STDERR_FILENO, STDOUT_FILENO);
            if (devNull >= 0) {
                close(devNull);
            }
        }
        return out;
    }

    // Closes the library's standard output and waits until the copier has passed on what
    // was written to it.
    void finish() {
        if (!_copier.joinable()) {
            return;
        }
        std::fflush(stdout);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
        _copier.join();
    }

  private:
    static void copyToStandardError(int fd) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            std::string text(buf, static_cast<size_t>(n));
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            std::fprintf(stderr, "zantoperfevent: library output: %s\n", text.c_str());
        }
        close(fd);
    }

    std::thread _copier;
};

// Runs the command that `args` name, after the tool's own options; `prog` grows by the
// family and command names, and `familyProg` names the family, for the messages of main.
// Throws UsageError and Failure.
int runCommand(Context& ctx, std::vector<std::string>& args, std::string& prog,
               std::string& familyProg) {
    // Every text the tool stores or prints comes from its arguments; refused here, a
    // byte sequence that is not UTF-8 never reaches the rule file or a JSON document.
    for (size_t i = 0; i < args.size(); ++i) {
        if (!zpe::tools::isValidUtf8(args[i])) {
            throw zpe::tools::UsageError("argument " + std::to_string(i + 1) +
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
        throw zpe::tools::UsageError("missing command");
    }

    if (args[0] == "--help" || args[0] == "-h") {
        printHelp(ctx.out);
    } else if (args[0] == "--version" || args[0] == "-V") {
        std::fprintf(ctx.out, "zantoperfevent %s\n", ZPE_VERSION);
    } else {
        const Family* family = nullptr;
        for (const Family& candidate : kFamilies) {
            if (args[0] == candidate.name) {
                family = &candidate;
            }
        }
        if (family == nullptr) {
            std::vector<std::string> names;
            names.reserve(std::size(kFamilies));
            for (const Family& candidate : kFamilies) {
                names.emplace_back(candidate.name);
            }
            throw zpe::tools::UsageError(zpe::cli::unknownCommandText(args[0], names));
        }
        prog += " " + args[0];
        familyProg = prog;
        if (family->hasCommands && args.size() > 1 && args[1][0] != '-') {
            prog += " " + args[1];
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        return family->run(ctx, rest);
    }
    return zpe::tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    for (size_t i = 0; i < args.size() && (args[i] == "--verbose" || args[i] == "-v"); ++i) {
        verbose = true;
    }
    LibraryOutput libraryOutput;
    Context ctx;
    ctx.out = libraryOutput.start(verbose);
    ctx.verbose = verbose;

    std::string prog = "zantoperfevent";
    std::string familyProg;  // "zantoperfevent rules": whose help lists the commands
    int status = zpe::tools::kExitOk;
    try {
        status = runCommand(ctx, args, prog, familyProg);
    } catch (const zpe::cli::UnknownCommandError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", familyProg.c_str(), e.what(),
                     familyProg.c_str());
        status = zpe::tools::kExitUsage;
    } catch (const zpe::tools::UsageError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), e.what(), prog.c_str());
        status = zpe::tools::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", prog.c_str(), e.what());
        status = zpe::tools::kExitFailure;
    }
    if (std::fflush(ctx.out) != 0 && status == zpe::tools::kExitOk) {
        std::fprintf(stderr, "%s: cannot write the output: %s\n", prog.c_str(),
                     zpe::errnoText(errno).text);
        status = zpe::tools::kExitFailure;
    }
    libraryOutput.finish();
    return status;
}
