// File-system figures of the storage library, from statvfs.

#include <zantoplatform/fsinfo.h>
#include <zantoutil/text.h>

#include <errno.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>

#include "fault/fault.h"

extern "C" int FSInfoGet(const char* path, FSINFO** ret_info) {
    if (ZPLAT_FAULT_HIT("FSInfoGet")) {
        errno = EIO;
        return -1;
    }
    if (path == nullptr || ret_info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        return -1;
    }
    auto* info = static_cast<FSINFO*>(calloc(1, sizeof(FSINFO)));
    if (info == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    zpe::copyBounded(path, info->szPath, sizeof(info->szPath));
    // The block counts are in units of f_frsize, not f_bsize (the preferred I/O size).
    const uint64_t unit = vfs.f_frsize;
    info->ullFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
    info->ullTotal = static_cast<uint64_t>(vfs.f_blocks) * unit;
    info->ullAvail = static_cast<uint64_t>(vfs.f_bavail) * unit;
    info->ullBlockSize = unit;
    info->ullFiles = vfs.f_files;
    info->ullFilesFree = vfs.f_ffree;
    *ret_info = info;
    return 1;
}

extern "C" void FSInfoFree(FSINFO* info) {
    // Releasing cannot fail; the call is only counted.
    (void)ZPLAT_FAULT_HIT("FSInfoFree");
    free(info);
}
