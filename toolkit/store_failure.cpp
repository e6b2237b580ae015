/*
 * Turns a failed call on the rule store into a phrase for the user. A caller clears the recorded
 * code, makes its call, takes the code and errno at once, then asks for the reason. The code
 * decides first; errno is looked at only for codes that the first switch does not name.
 */
#include "store_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zantoplatform/ztlib_public.h>
#include <zantoutil/log.h>

#include "rule_records.h"
#include "text.h"

namespace zpe::tools {

void clearStoreError() {
    ZTLIBCErrSetEx(0, __FILE__, __LINE__);
}

StoreError takeStoreError() {
    // errno first: reading the code is a call too.
    const int errnum = errno;
    return StoreError{ZTLIBCErrGet(), errnum};
}

std::string storeFailureReason(const StoreError& error) {
    const std::string file = kRuleFile;
    switch (error.code) {
        // No recorded code means no failure, even with errno set: a call that succeeds may leave
        // errno behind.
        case 0:
            return "";
        case ZTLIB_ERR_OUT_OF_MEMORY:
            return "out of memory";
        case ZTLIB_ERR_FILE_NOT_FOUND:
            return std::string(kRuleFolder) + " does not exist";
        case ZTLIB_ERR_LOCK_TIMEOUT:
            return "another process holds the lock of " + file + " (try again)";
        case ZTLIB_ERR_NOT_REGULAR_FILE:
            return file + " is not a regular file";
        case ZTLIB_ERR_SECTION_NOT_FOUND:
            return "no such rule";
        case ZTLIB_ERR_SECTION_EXISTS:
            return "the rule exists already";
        default:
            break;
    }
    switch (error.errnum) {
        case EACCES:
        case EPERM:
            return std::string("permission denied on ") + kRuleFolder + ": run as root";
        case EISDIR:
            return file + " is a folder, not a file";
        case EFBIG:
            return file + " is larger than the store reads";
        // errno has nothing to add here, so the text falls back to the code in hexadecimal: 255
        // reads "FF".
        case 0:
            break;
        default:
            return file + ": " + zpe::errnoText(error.errnum).text;
    }
    char code[16];
    std::snprintf(code, sizeof(code), "%X", static_cast<unsigned>(error.code));
    return "the rule store failed (error code " + std::string(code) + ")";
}

}  // namespace zpe::tools
