#ifndef ZPE_CLIENT_PLATFORM_OWNERS_H
#define ZPE_CLIENT_PLATFORM_OWNERS_H

// Owners of the handles that the platform libraries hand out, each freed with the call of
// the library that made it.

#include <unistd.h>

#include <zantoplatform/fsinfo.h>
#include <zantoplatform/storage.h>
#include <zantoplatform/ztlib.h>
#include <zantoutil/owned.h>
#include <zantoutil/unique_fd.h>

namespace zpe {

using SzListOwner = Owned<ZTLIBSZLIST, ZTLIBCSzListFree>;
using SzHashOwner = Owned<ZTLIBSZHASH, ZTLIBCSzHashFree>;
using SpaceInfoOwner = Owned<ZANTO_SPACE_INFO, ZANTOSpaceInfoFree>;
using FsInfoOwner = Owned<FSINFO, FSInfoFree>;

// Lets go of a descriptor locked by ZTLIBCFileLockTimeByFile: unlocks and closes it. When
// the unlock fails the descriptor is closed all the same, since closing the last
// descriptor of the open file drops its flock: no other process waits on a lock whose
// holder has finished.
struct UnlockFd {
    void operator()(int fd) const noexcept {
        if (ZTLIBCFileUnlockByFile(fd) == 0) {
            close(fd);
        }
    }
};

using LockedFd = BasicFd<UnlockFd>;

}  // namespace zpe

#endif  // ZPE_CLIENT_PLATFORM_OWNERS_H
