#ifndef ZPE_TESTS_UNPRIVILEGED_USER_H
#define ZPE_TESTS_UNPRIVILEGED_USER_H

// A real user account of the private root, made with useradd (its /etc is the private
// root's overlay), for tests of what another user can do. become() turns the calling
// process, typically a ChildProcess body or a child before exec, into that user for good.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace zpe_test {

class UnprivilegedUser {
  public:
    explicit UnprivilegedUser(std::string name) : _name(std::move(name)) {
        if (getpwnam(_name.c_str()) == nullptr) {
            const std::string command =
                "useradd --no-create-home --shell /usr/sbin/nologin " + _name + " 2>&1";
            const int status = std::system(command.c_str());
            if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                return;
            }
        }
        if (const passwd* entry = getpwnam(_name.c_str())) {
            _uid = entry->pw_uid;
            _gid = entry->pw_gid;
        }
    }

    // False when the account could not be made (no useradd, no root).
    bool valid() const { return _uid != static_cast<uid_t>(-1); }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    const std::string& name() const { return _name; }

    // Drops every group and root's identity: real, effective and saved ids all become the
    // user's. False, with nothing changed beyond what failed, if the kernel refused.
    bool become() const {
        return setgroups(0, nullptr) == 0 && setresgid(_gid, _gid, _gid) == 0 &&
               setresuid(_uid, _uid, _uid) == 0;
    }

  private:
    std::string _name;
    uid_t _uid = static_cast<uid_t>(-1);
    gid_t _gid = static_cast<gid_t>(-1);
};

}  // namespace zpe_test

#endif  // ZPE_TESTS_UNPRIVILEGED_USER_H
