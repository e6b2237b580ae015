#ifndef ZPE_TESTS_LOCAL_USER_H
#define ZPE_TESTS_LOCAL_USER_H

// A real unprivileged user of the private root, made with useradd (the private root's
// overlay throws the account away with everything else), and a way to act as that user
// from a forked child: setgroups, setgid and setuid, exactly as a login would leave it.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace zpe_test {

class LocalUser {
  public:
    // Finds the user `name`, or creates it with the uid `uid`. valid() tells whether it
    // exists afterwards.
    LocalUser(const std::string& name, uid_t uid) {
        if (getpwnam(name.c_str()) == nullptr) {
            const std::string command =
                "useradd --no-create-home --shell /usr/sbin/nologin --uid " + std::to_string(uid) +
                " " + name + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                return;
            }
        }
        if (const passwd* pw = getpwnam(name.c_str())) {
            _uid = pw->pw_uid;
            _gid = pw->pw_gid;
            _valid = true;
        }
    }

    bool valid() const { return _valid; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }

    // Drops to the user in the calling process, for good. False when it cannot.
    bool become() const {
        return setgroups(0, nullptr) == 0 && setgid(_gid) == 0 && setuid(_uid) == 0 &&
               getuid() == _uid && geteuid() == _uid;
    }

    // Runs `body` as the user in a child process and waits for it: true when the body
    // returned true.
    bool run(const std::function<bool()>& body) const {
        const pid_t pid = fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            _exit(become() && body() ? 0 : 1);
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    uid_t _uid = 0;
    gid_t _gid = 0;
    bool _valid = false;
};

}  // namespace zpe_test

#endif  // ZPE_TESTS_LOCAL_USER_H
