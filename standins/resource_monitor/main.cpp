// zanto-resource-monitor: the local resource-monitoring service. Answers
// {"request":"curr"} on /run/zanto/resource_monitor.sock with the system's CPU load, load
// averages, memory use and block-device utilisation.
//
//   zanto-resource-monitor [--foreground] [--socket PATH] [--interval SECONDS] [--pidfile PATH]
//
// Without --foreground it detaches once its socket is listening, so that the socket is
// ready when the command returns. SIGTERM and SIGINT stop it and remove its socket.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zantoplatform/channel.h>
#include "figures.h"
#include "pidfile.h"
#include "server.h"

namespace {

struct Options {
    bool foreground = false;
    std::string socketPath = zpe::channel::kResourceMonitorSocket;
    std::string pidfile;
    int intervalSeconds = 1;
};

void usage(FILE* out) {
    std::fputs(
        "Usage: zanto-resource-monitor [OPTION]...\n"
        "Serve the system's current resource figures on the local request channel.\n\n"
        "  -f, --foreground        stay in the foreground and log to standard error too\n"
        "  -s, --socket PATH       listen on PATH (default /run/zanto/resource_monitor.sock)\n"
        "  -i, --interval SECONDS  sampling interval of CPU and disk figures (default 1)\n"
        "  -p, --pidfile PATH      write the process id to PATH\n"
        "  -h, --help              show this help\n",
        out);
}

bool parseOptions(int argc, char** argv, Options& ret_options) {
    static const option kLong[] = {
        {"foreground", no_argument, nullptr, 'f'},     {"socket", required_argument, nullptr, 's'},
        {"interval", required_argument, nullptr, 'i'}, {"pidfile", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
    };
    Options options;
    int c;
    while ((c = getopt_long(argc, argv, "fs:i:p:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'f':
                options.foreground = true;
                break;
            case 's':
                options.socketPath = optarg;
                break;
            case 'i': {
                const std::string_view text(optarg);
                int seconds = 0;
                const auto [ptr, ec] =
                    std::from_chars(text.data(), text.data() + text.size(), seconds);
                if (ec != std::errc() || ptr != text.data() + text.size() || seconds < 1 ||
                    seconds > 3600) {
                    std::fprintf(stderr, "zanto-resource-monitor: bad interval '%s'\n", optarg);
                    return false;
                }
                options.intervalSeconds = seconds;
                break;
            }
            case 'p':
                options.pidfile = optarg;
                break;
            case 'h':
                usage(stdout);
                std::exit(0);
            default:
                return false;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "zanto-resource-monitor: unexpected argument '%s'\n", argv[optind]);
        return false;
    }
    ret_options = options;
    return true;
}

// Detaches from the terminal and the caller's session. The parent returns only in the
// child; it exits at once, the socket being already in place.
bool detach() {
    const pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "fork failed: %m");
        return false;
    }
    if (pid > 0) {
        _exit(0);
    }
    setsid();
    if (chdir("/") != 0) {
        return false;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage(stderr);
        return 2;
    }
    openlog("zanto-resource-monitor", LOG_PID | (options.foreground ? LOG_PERROR : 0), LOG_DAEMON);

    // The signals that stop the service arrive through a descriptor of the poll loop; a
    // client that hangs up while its reply is sent must not kill the service.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    zpe::resource_monitor::FigureSampler sampler;
    if (!sampler.sample()) {
        syslog(LOG_ERR, "cannot read /proc/stat or /proc/diskstats");
        return 1;
    }
    umask(022);
    zpe::resource_monitor::Server server(sampler, options.socketPath,
                                         options.intervalSeconds * 1000);
    std::string reason;
    if (!server.open(reason)) {
        syslog(LOG_ERR, "%s", reason.c_str());
        return 1;
    }
    if (!options.foreground && !detach()) {
        return 1;
    }
    if (!options.pidfile.empty() && !zpe::resource_monitor::writePidfile(options.pidfile, reason)) {
        syslog(LOG_ERR, "%s", reason.c_str());
        return 1;
    }
    const int signalFd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signalFd < 0) {
        syslog(LOG_ERR, "signalfd failed: %m");
        return 1;
    }
    server.run(signalFd);
    close(signalFd);
    if (!options.pidfile.empty()) {
        zpe::resource_monitor::removePidfile(options.pidfile);
    }
    return 0;
}
