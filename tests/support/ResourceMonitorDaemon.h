#ifndef ZPE_TESTS_RESOURCE_MONITOR_DAEMON_H
#define ZPE_TESTS_RESOURCE_MONITOR_DAEMON_H

// Runs the real resource-monitoring service for a test, in the foreground as a child
// process, and stops it with SIGTERM. The binary's path comes from the build
// (ZPE_RESOURCE_MONITOR_BIN).

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Spawn.h"
#include "support/UnixSocket.h"

namespace zpe::test {

class ResourceMonitorDaemon {
  public:
    // Starts the service with `args` and waits (up to 10 s) until `socketPath` answers;
    // ready() tells whether it did.
    explicit ResourceMonitorDaemon(std::vector<std::string> args = {},
                                   std::string socketPath = "/run/zanto/resource_monitor.sock")
        : _socketPath(std::move(socketPath)) {
        std::vector<std::string> argv{ZPE_RESOURCE_MONITOR_BIN, "--foreground"};
        argv.insert(argv.end(), args.begin(), args.end());
        _pid = spawnProgram(argv);
        for (int i = 0; i < 1000 && _pid > 0; ++i) {
            if (socketAnswers(_socketPath)) {
                _ready = true;
                break;
            }
            int status;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                break;
            }
            usleep(10 * 1000);
        }
    }
    ~ResourceMonitorDaemon() { stop(); }
    ResourceMonitorDaemon(const ResourceMonitorDaemon&) = delete;
    ResourceMonitorDaemon& operator=(const ResourceMonitorDaemon&) = delete;

    bool ready() const { return _ready; }
    pid_t pid() const { return _pid; }

    // Sends `signal` and waits for the exit; the exit status as waitpid gives it, -1 when
    // nothing runs. A service that has not stopped after 10 s is killed, so that a hung
    // service fails its test instead of hanging it; the status then says SIGKILL.
    int stop(int signal = SIGTERM) {
        if (_pid <= 0) {
            return -1;
        }
        kill(_pid, signal);
        int status = -1;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return status;
            }
            usleep(10 * 1000);
        }
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
        _pid = -1;
        return status;
    }

    // Runs the service binary with `args` to its end; its exit status as waitpid gives it.
    static int runToEnd(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZPE_RESOURCE_MONITOR_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = spawnProgram(argv);
        int status = -1;
        if (pid > 0) {
            waitpid(pid, &status, 0);
        }
        return status;
    }

  private:
    std::string _socketPath;
    pid_t _pid = -1;
    bool _ready = false;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_RESOURCE_MONITOR_DAEMON_H
