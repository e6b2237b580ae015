#ifndef ZPE_TESTS_SPAWN_H
#define ZPE_TESTS_SPAWN_H

// Starting a program, with no shell: the one spawn of the tests and the benchmarks, for the
// tool, the monitor, the services and the peers that they run as whole processes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zpe::test {

// A descriptor that the child gets: `fd` of this process as the child's `target`.
struct ChildFd {
    int fd;
    int target;
};

// Starts `argv[0]` with the arguments `argv` and the environment `envp` (this process's
// when null), each of `fds` given to the child at its target; the child inherits nothing
// else that the project opens, since it opens everything close-on-exec. Returns its pid,
// or -1 when it is no executable file or cannot be started. The caller waits for it.
inline pid_t spawnProgram(const std::vector<std::string>& argv,
                          const std::vector<ChildFd>& fds = {}, char* const* envp = nullptr) {
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) {
        return -1;
    }
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    args.reserve(copies.size() + 1);
    for (std::string& arg : copies) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const ChildFd& fd : fds) {
        posix_spawn_file_actions_adddup2(&actions, fd.fd, fd.target);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                    envp != nullptr ? envp : environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts `argv` with its standard output in `output` (created or truncated, 0644) and its
// standard error in /dev/null.
inline pid_t spawnQuietly(const std::vector<std::string>& argv, const char* output = "/dev/null") {
    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = -1;
    if (out >= 0 && devNull >= 0) {
        pid = spawnProgram(argv, {{out, STDOUT_FILENO}, {devNull, STDERR_FILENO}});
    }
    for (const int fd : {out, devNull}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return pid;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_SPAWN_H
