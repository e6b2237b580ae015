#ifndef ZPE_TESTS_LOCAL_USER_H
#define ZPE_TESTS_LOCAL_USER_H

// An unprivileged local user for tests of what another user can do: made with useradd
// inside the private root (whose /etc vanishes with it), and become in a child process
// the way setpriv --reuid --regid --clear-groups does.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zpe::test {

struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool valid() const { return uid != 0; }
};

// The user `name`, made on first use; an invalid user when useradd fails.
inline LocalUser localUser(const std::string& name) {
    if (getpwnam(name.c_str()) == nullptr) {
        const std::string command =
            "useradd --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1";
        if (system(command.c_str()) != 0) {
            return {};
        }
    }
    const struct passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) {
        return {};
    }
    return {name, entry->pw_uid, entry->pw_gid};
}

// Makes the calling process `user` for good: no supplementary groups, then the group and
// the user ids, real, effective and saved. Only for a child process. False on failure.
inline bool becomeUser(const LocalUser& user) {
    return setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
           setresuid(user.uid, user.uid, user.uid) == 0;
}

// Runs `shellCommand` as `user` through runuser and gives its exit status.
inline int runAsUser(const LocalUser& user, const std::string& shellCommand) {
    const std::string command =
        "runuser -u " + user.name + " -- /bin/sh -c '" + shellCommand + "' 2>/dev/null";
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_LOCAL_USER_H
