#include "pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <zantoutil/unique_fd.h>
#include <zantoutil/write_file.h>

namespace zpe::resource_monitor {

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/a.pid" the slash is at 0 and substr would give an empty folder, hence the explicit
    // "/"; "/run/a.pid" gives "/run".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in a slash gives an empty name, which writePidfile refuses.
std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool writePidfile(const std::string& path, std::string& ret_reason) {
    const std::string base = baseOf(path);
    if (base.empty() || base == "." || base == "..") {
        ret_reason = "bad pid file path " + path;
        return false;
    }
    // mkostemp creates the file with O_EXCL: it never opens anything that was there.
    std::string temporary = folderOf(path) + "/." + base + ".XXXXXX";
    zpe::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        ret_reason = "cannot write the pid file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    const bool written =
        fchmod(fd.get(), 0644) == 0 && zpe::writeAll(fd.get(), text) && close(fd.release()) == 0;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        ret_reason = "cannot write the pid file " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void removePidfile(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOFOLLOW makes it fail on a link.
    const zpe::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    char text[32] = {};
    const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    pid_t pid = 0;
    if (n > 0) {
        // Parsing stops at the newline: "123\n" gives 123. Without leading digits pid stays 0,
        // which matches no process here, so the file is kept.
        std::from_chars(text, text + n, pid);
    }
    if (pid == getpid()) {
        unlink(path.c_str());
    }
}

}  // namespace zpe::resource_monitor
