// The core library's error codes, kept per thread: a failing call records its code, and
// ZTLIBCErrGet reads back the last one recorded on the calling thread.

#include <cerrno>

#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

struct LastError {
    int code = 0;
    const char* file = nullptr;
    int line = 0;
};

thread_local LastError tLastError;

}  // namespace

namespace zpe::core {

void recordError(int code, const char* file, int line) noexcept {
    tLastError.code = code;
    tLastError.file = file;
    tLastError.line = line;
}

int codeOfErrno(int err) noexcept {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ZTLIB_ERR_FILE_NOT_FOUND;
        case ENOMEM:
            return ZTLIB_ERR_OUT_OF_MEMORY;
        case ELOOP:
            return ZTLIB_ERR_NOT_REGULAR_FILE;
        default:
            return ZTLIB_ERR_IO;
    }
}

}  // namespace zpe::core

// Error recording cannot fail: the fault seam only counts these calls.
extern "C" void ZTLIBCErrSetEx(int code, const char* file, int line) {
    (void)ZPLAT_FAULT_HIT("ZTLIBCErrSetEx");
    zpe::core::recordError(code, file, line);
}

extern "C" int ZTLIBCErrGet(void) {
    (void)ZPLAT_FAULT_HIT("ZTLIBCErrGet");
    return tLastError.code;
}
