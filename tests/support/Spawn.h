#ifndef ZPE_TESTS_SPAWN_H
#define ZPE_TESTS_SPAWN_H

// Starting a program, with no shell, for the benchmarks that run a peer or the tool as a
// whole process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zpe::test {

// Starts `argv[0]` with the arguments `argv`, its standard output in `output` (created or
// truncated, 0644) and its standard error in /dev/null. Returns its pid, or -1 when it is
// no executable file or cannot be started. The caller waits for it.
inline pid_t spawnQuietly(const std::vector<std::string>& argv, const char* output = "/dev/null") {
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
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_SPAWN_H
