// zanto-resmond: the local resource-monitoring service. Answers {"request":"curr"} on
// /run/zanto/resource_monitor.sock with the system's CPU load, load averages, memory use
// and block-device utilisation.
//
//   zanto-resmond [--foreground] [--socket PATH] [--interval SECONDS] [--pidfile PATH]
//
// Without --foreground it detaches, and the command returns only once the detached service
// answers on its socket and has written its pid file, or fails with the service's reason.
// Under systemd it tells the manager when it is ready, stopping and alive (sd_notify), and
// serves the socket that the manager hands over. SIGTERM and SIGINT stop it and remove its
// socket.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <zantoplatform/channel.h>
#include <zantoutil/unique_fd.h>

#include "figures.h"
#include "log.h"
#include "pidfile.h"
#include "server.h"

#ifndef ZPE_VERSION
#define ZPE_VERSION "unknown"
#endif

namespace {

using zpe::UniqueFd;
using zpe::resource_monitor::kServiceName;

struct Options {
    bool foreground = false;
    std::string socketPath = zpe::channel::kResourceMonitorSocket;
    std::string pidfile;
    int intervalSeconds = 1;
};

void usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: %s [OPTION]...\n"
        "Serve the system's current resource figures on the local request channel.\n\n"
        "  -f, --foreground        stay in the foreground and log to standard error too\n"
        "  -s, --socket PATH       listen on PATH (default /run/zanto/resource_monitor.sock)\n"
        "  -i, --interval SECONDS  sampling interval of all figures (default 1)\n"
        "  -p, --pidfile PATH      write the process id to PATH\n"
        "  -V, --version           show the version\n"
        "  -h, --help              show this help\n",
        kServiceName);
}

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

bool parseInterval(const char* text, int& ret_seconds) {
    const std::string_view view(text);
    int seconds = 0;
    const auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), seconds);
    if (ec != std::errc() || ptr != view.data() + view.size() || seconds < 1 || seconds > 3600) {
        return false;
    }
    ret_seconds = seconds;
    return true;
}

// Returns 0 to go on, -1 when --help or --version has said all, or 2 for a bad command
// line.
int parseOptions(int argc, char** argv, Options& ret_options) {
    static const option kLong[] = {
        {"foreground", no_argument, nullptr, 'f'},
        {"socket", required_argument, nullptr, 's'},
        {"interval", required_argument, nullptr, 'i'},
        {"pidfile", required_argument, nullptr, 'p'},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int c;
    while ((c = getopt_long(argc, argv, "fs:i:p:Vh", kLong, nullptr)) != -1) {
        switch (c) {
            case 'f':
                options.foreground = true;
                break;
            case 's':
                options.socketPath = optarg;
                break;
            case 'i':
                if (!parseInterval(optarg, options.intervalSeconds)) {
                    std::fprintf(stderr, "%s: bad interval '%s'\n", kServiceName, optarg);
                    return 2;
                }
                break;
            case 'p':
                options.pidfile = optarg;
                break;
            case 'V':
                std::printf("%s %s\n", kServiceName, ZPE_VERSION);
                return -1;
            case 'h':
                usage(stdout);
                return -1;
            default:
                return 2;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", kServiceName, argv[optind]);
        return 2;
    }
    // The forking mode changes to / before it opens anything: a relative path means the
    // caller's folder.
    options.socketPath = absolute(options.socketPath);
    if (!options.pidfile.empty()) {
        options.pidfile = absolute(options.pidfile);
    }
    ret_options = options;
    return 0;
}

// The forking mode's two halves meet on a pipe: the detached child writes "ready" once it
// serves, or the reason why it cannot; the parent waits for either and exits with it.
// A child that dies without a word closes the pipe, which the parent reads as failure.
constexpr std::string_view kReadyWord = "ready";

// Detaches from the terminal and the caller's session. Returns in the child only, with
// `ret_readyFd` the pipe's writing end; the parent exits with the child's outcome.
void detach(UniqueFd& ret_readyFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: cannot make a pipe: %s\n", kServiceName, std::strerror(errno));
        std::exit(1);
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "%s: cannot fork: %s\n", kServiceName, std::strerror(errno));
        std::exit(1);
    }
    if (pid == 0) {
        readEnd.reset();
        setsid();
        ret_readyFd = std::move(writeEnd);
        return;
    }
    writeEnd.reset();
    std::string message;
    char buf[512];
    ssize_t n;
    while ((n = read(readEnd.get(), buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || message.size() > 4096) {
            break;
        }
        message.append(buf, static_cast<size_t>(n));
    }
    if (message == kReadyWord) {
        std::exit(0);
    }
    if (message.empty()) {
        int status = 0;
        waitpid(pid, &status, 0);
        message = "the service ended before it was ready";
    }
    std::fprintf(stderr, "%s: %s\n", kServiceName, message.c_str());
    std::exit(1);
}

// Points standard input, output and error at /dev/null, once nothing more is to be said
// on them.
void leaveTerminal() {
    const UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.valid()) {
        dup2(null.get(), STDIN_FILENO);
        dup2(null.get(), STDOUT_FILENO);
        dup2(null.get(), STDERR_FILENO);
    }
}

// The listening socket: the one the service manager handed over, if any, else a new one.
bool openSocket(zpe::resource_monitor::Server& server, std::string& ret_reason) {
    const int handedOver = sd_listen_fds(1);
    if (handedOver < 0) {
        ret_reason =
            std::string("cannot take the sockets handed over: ") + std::strerror(-handedOver);
        return false;
    }
    if (handedOver == 0) {
        return server.open(ret_reason);
    }
    if (handedOver > 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        ret_reason = "the service manager must hand over exactly one listening Unix stream socket";
        return false;
    }
    return server.adopt(SD_LISTEN_FDS_START, ret_reason);
}

struct PidfileRemover {
    std::string path;
    ~PidfileRemover() {
        if (!path.empty()) {
            zpe::resource_monitor::removePidfile(path);
        }
    }
};

// A start failure: said on standard error (through the log when in the foreground, through
// the pipe when detaching) and in the log, and the exit status is 1.
int failStart(const std::string& reason, const UniqueFd& readyFd) {
    zpe::resource_monitor::logLine(LOG_ERR, "%s", reason.c_str());
    if (readyFd.valid()) {
        (void)!write(readyFd.get(), reason.data(), reason.size());
    }
    sd_notifyf(0, "STATUS=%s", reason.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options); status != 0) {
        if (status == 2) {
            usage(stderr);
        }
        return status < 0 ? 0 : status;
    }

    // The signals that stop the service arrive through a descriptor of the poll loop; a
    // client that hangs up while its reply is sent must not kill the service.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    UniqueFd readyFd;
    if (!options.foreground) {
        detach(readyFd);
        if (chdir("/") != 0) {
            return failStart(std::string("cannot change to /: ") + std::strerror(errno), readyFd);
        }
    }
    zpe::resource_monitor::openServiceLog(options.foreground);

    zpe::resource_monitor::FigureSampler sampler;
    if (!sampler.sample()) {
        return failStart("cannot read /proc/stat or /proc/diskstats", readyFd);
    }
    umask(022);
    zpe::resource_monitor::Server server(sampler, options.socketPath,
                                         options.intervalSeconds * 1000);
    std::string reason;
    if (!openSocket(server, reason)) {
        return failStart(reason, readyFd);
    }
    if (!options.pidfile.empty() && !zpe::resource_monitor::writePidfile(options.pidfile, reason)) {
        return failStart(reason, readyFd);
    }
    // From here on, every way out removes the pid file.
    const PidfileRemover pidfileRemover{options.pidfile};
    const UniqueFd signalFd(signalfd(-1, &stop, SFD_CLOEXEC));
    if (!signalFd.valid()) {
        return failStart(std::string("signalfd failed: ") + std::strerror(errno), readyFd);
    }
    uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0) {
        server.setHeartbeat(std::chrono::microseconds(watchdogUsec / 2),
                            [] { sd_notify(0, "WATCHDOG=1"); });
    }

    // Ready: the socket listens, so a client that connects from now on is answered.
    if (readyFd.valid()) {
        leaveTerminal();
        (void)!write(readyFd.get(), kReadyWord.data(), kReadyWord.size());
        readyFd.reset();
    }
    sd_notifyf(0, "READY=1\nMAINPID=%ld\nSTATUS=serving on %s", static_cast<long>(getpid()),
               server.socketPath().c_str());
    zpe::resource_monitor::logLine(LOG_INFO, "serving on %s", server.socketPath().c_str());

    const bool stopped = server.run(signalFd.get());
    sd_notify(0, "STOPPING=1");
    return stopped ? 0 : 1;
}
