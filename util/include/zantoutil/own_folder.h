#ifndef ZPE_UTIL_OWN_FOLDER_H
#define ZPE_UTIL_OWN_FOLDER_H

// A folder that only this process's user can change, for the files that the services keep
// (the history's databases, the deliveries' outboxes). A folder that another user owns may
// hold whatever that user put there (a FIFO in place of a file, a link to /etc), and any
// path through it names what that user chooses: such a folder is refused, never repaired.

#include <sys/types.h>
#include <zantoutil/unique_fd.h>

#include <string>

namespace zpe {

// Makes `dir` and each of its missing parents (mode 0755, `dir` itself `mode`), opens it
// without following a link and checks that it is a folder of this process's user, and
// with `closedToOthers` that no other user may write to it. Returns the open folder, to
// work relative to (openat, renameat), or no descriptor with `ret_problem` saying why
// ("/x belongs to user 1001 (mallory)").
UniqueFd openOwnFolder(const std::string& dir, mode_t mode, bool closedToOthers,
                       std::string& ret_problem);

}  // namespace zpe

#endif  // ZPE_UTIL_OWN_FOLDER_H
