#ifndef ZPE_PLATFORM_ZTLIB_H
#define ZPE_PLATFORM_ZTLIB_H

/* The calls that the library makes into the appliance's core C library (prefix ZTLIB).
 * Every failing call records its own error code, read back with ZTLIBCErrGet. */

/* The error codes, ZTLIBCErrGet and ZTLIBCErrSetEx, and the string hash, which callers use
 * too. */
#include <zantoplatform/ztlib_public.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A list of strings that exposes its item count. */
typedef struct ZTLIBSZLIST {
    int nItem;      /* number of items */
    int nAlloc;     /* capacity of pszItem */
    char** pszItem; /* the items, each a heap copy */
} ZTLIBSZLIST;

/* The service configuration's entry kind that lists a service's control-group names. */
#define ZTLIB_SERVICECFG_ENTRY_CGROUPS 4

/* String list. */
ZTLIBSZLIST* ZTLIBCSzListAlloc(int initialSize);
const char* ZTLIBCSzListGet(const ZTLIBSZLIST* list, int index); /* null when out of range */
int ZTLIBCSzListPush(ZTLIBSZLIST** list, const char* item);      /* < 0 on failure */
void ZTLIBCSzListFree(ZTLIBSZLIST* list);

/* Section files: "[name]" header lines, each followed by its key=value lines. Enum pushes every
 * section name in file order and returns their number; Get sets the pairs of the first
 * section of the name into *hash; Add appends a section (creating a missing file, 0644) and
 * refuses a name that exists or any text that could inject a line; Remove removes every
 * section of the name. Changes rewrite the file atomically. < 0 on failure. */
int ZTLIBCFileEnumSection(const char* path, ZTLIBSZLIST** list);
int ZTLIBCFileGetSection(const char* path, const char* section, ZTLIBSZHASH** hash);
int ZTLIBCFileAddSection(const char* path, const char* section, const ZTLIBSZHASH* hash,
                         const char* lineFormat);
int ZTLIBCFileRemoveSection(const char* path, const char* section);

/* key=value files; the value may stand in double quotes. > 0: found, value copied (cut to
 * size, NUL-terminated); 0: no such key; < 0: the file cannot be read. flags: 0. */
int ZTLIBCFileGetKeyValue(const char* path, const char* key, char* value, int size, int flags);

/* Advisory flock locks on a lock file (never truncated; a symbolic link is refused), shared or
 * exclusive, waiting at most waitSeconds seconds. Non-zero on success (*fd is filled), 0 on
 * failure. Unlock releases and closes the descriptor. */
int ZTLIBCFileLockTimeByFile(const char* path, int exclusive, int waitSeconds, int* fd);
int ZTLIBCFileUnlockByFile(int fd);

/* Service configuration, "/usr/zanto/etc/zantoservice.d/<service>.cfg". DisplayNameGet: >= 0
 * with the display name copied (cut, NUL-terminated). InfoGet with entry kind 4 pushes the
 * service's control-group names and returns their number. < 0 on failure. */
int ZTLIBServicecfgDisplayNameGet(const char* service, char* buf, int size);
int ZTLIBServicecfgInfoGet(const char* service, int entryKind, ZTLIBSZLIST** list);

#ifdef __cplusplus
}
#endif

#endif /* ZPE_PLATFORM_ZTLIB_H */
