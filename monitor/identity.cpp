/*
 * Reads the host name from the system at each call, the version from a build-time macro.
 */
#include "identity.h"

#include <unistd.h>

namespace zpe::monitor {

std::string hostName() {
    char name[256] = {};
    // The last byte stays zero, so a truncated name is still terminated.
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

const char* toolVersion() {
    return ZPE_VERSION;
}

}  // namespace zpe::monitor
