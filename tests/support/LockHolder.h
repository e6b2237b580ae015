#ifndef ZPE_TESTS_LOCK_HOLDER_H
#define ZPE_TESTS_LOCK_HOLDER_H

// Another user who holds a shared flock on a lock file that is readable to all, for as long
// as the test likes.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

#include "support/ChildProcess.h"
#include "support/LocalUser.h"

namespace zpe::test {

// A child that becomes `user`, opens `path` for reading and holds a shared flock on it until
// the child is ended. It signals ready once it holds the lock, and exits with 1 when it
// cannot become the user, open the file or lock it.
inline std::unique_ptr<ChildProcess> holdSharedLockAs(const LocalUser& user, const char* path) {
    return std::make_unique<ChildProcess>([&user, path](const ChildProcess::Channel& channel) {
        if (!becomeUser(user)) {
            _exit(1);
        }
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_SH) != 0) {
            _exit(1);
        }
        channel.ready();
    });
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_LOCK_HOLDER_H
