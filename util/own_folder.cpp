/*
 * Creates a folder path from the top down, then judges the result through one open descriptor
 * instead of going back to the path. Creation comes first because the open needs the folder to
 * exist; the owner and write-bit checks then read that descriptor's status. Each refusal fills the
 * problem text and returns an empty descriptor, closing the one already open.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/own_folder.h>

#include <cerrno>
#include <vector>

namespace zpe {

namespace {

// "1001 (mallory)", or "1001" for a user without a name.
std::string userText(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    std::string id = std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return id;
    }
    return id + " (" + entry.pw_name + ")";
}

}  // namespace

UniqueFd openOwnFolder(const std::string& dir, mode_t mode, bool closedToOthers,
                       std::string& ret_problem) {
    // The search starts at 1 to pass over a leading slash: "/a/b/c" makes "/a" and "/a/b" here,
    // and "/a/b/c" itself gets `mode` below.
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            ret_problem = "cannot make " + part + ": " + errnoText(errno).text;
            return UniqueFd();
        }
    }
    // An entry that already exists passes here with its mode unchanged, even if it is no folder;
    // the open and the checks below decide.
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        ret_problem = "cannot make " + dir + ": " + errnoText(errno).text;
        return UniqueFd();
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0) {
        // Kept first, since building the text may change errno.
        const int error = errno;
        ret_problem = error == ENOTDIR || error == ELOOP
                          ? dir + " is not a folder"
                          : "cannot read " + dir + ": " + errnoText(error).text;
        return UniqueFd();
    }
    if (fstat(fd.get(), &status) != 0) {
        ret_problem = "cannot read " + dir + ": " + errnoText(errno).text;
        return UniqueFd();
    }
    if (status.st_uid != geteuid()) {
        ret_problem = dir + " belongs to user " + userText(status.st_uid);
        return UniqueFd();
    }
    if (closedToOthers && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ret_problem = dir + " may be written by other users (mode " +
                      std::to_string((status.st_mode >> 6) & 7) +
                      std::to_string((status.st_mode >> 3) & 7) +
                      std::to_string(status.st_mode & 7) + ")";
        return UniqueFd();
    }
    return fd;
}

}  // namespace zpe
