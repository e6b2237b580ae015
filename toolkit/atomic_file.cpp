#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/unique_fd.h>
#include <zantoutil/write_file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "errors.h"

namespace zpe::tools {

void writeFileAtomically(const std::string& dir, const std::string& name, const std::string& text) {
    // The temporary name does not end in ".prom", so that the collector never reads it.
    std::string temporary = dir + "/." + name + ".XXXXXX";
    const UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throw Failure("cannot create a file in " + dir + ": " + zpe::errnoText(errno).text);
    }
    if (!zpe::writeAll(fd.get(), text)) {
        const int error = errno;
        unlink(temporary.c_str());
        throw Failure("cannot write " + temporary + ": " + zpe::errnoText(error).text);
    }
    // mkostemp makes the file private; the collector may run as another user.
    if (fchmod(fd.get(), 0644) != 0 || rename(temporary.c_str(), (dir + "/" + name).c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        throw Failure("cannot put " + dir + "/" + name +
                      " in place: " + zpe::errnoText(error).text);
    }
}

}  // namespace zpe::tools
