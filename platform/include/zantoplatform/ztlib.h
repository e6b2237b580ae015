#ifndef ZPE_PLATFORM_ZTLIB_H
#define ZPE_PLATFORM_ZTLIB_H

/* The calls that the library makes into the appliance's core C library (prefix ZTLIB).
 * Every failing call records its own error code, read back with ZTLIBCErrGet. */

#ifdef __cplusplus
extern "C" {
#endif

/* A string-to-string hash. Opaque; calls that grow it may replace the handle. */
typedef struct ZTLIBSZHASH ZTLIBSZHASH;

/* A list of strings that exposes its item count. */
typedef struct ZTLIBSZLIST {
    int nItem;      /* number of items */
    int nAlloc;     /* capacity of pszItem */
    char** pszItem; /* the items, each a heap copy */
} ZTLIBSZLIST;

/* Error codes. */
#define ZTLIB_ERR_OUT_OF_MEMORY 0x0200
#define ZTLIB_ERR_FILE_NOT_FOUND 0x0300
#define ZTLIB_ERR_IO 0x0400
#define ZTLIB_ERR_LOCK_TIMEOUT 0x0500
#define ZTLIB_ERR_NOT_REGULAR_FILE 0x0600 /* a symbolic link or a non-file where a file belongs */
#define ZTLIB_ERR_BAD_PARAMETER 0x0D00
#define ZTLIB_ERR_SECTION_NOT_FOUND 0x2200
#define ZTLIB_ERR_SECTION_EXISTS 0x2300
#define ZTLIB_ERR_HASH_SET 0x2A00
#define ZTLIB_ERR_KEY_NOT_FOUND 0x2B00
#define ZTLIB_ERR_SERVICE_NOT_FOUND 0x3100

/* The service configuration's entry kind that lists a service's control-group names. */
#define ZTLIB_SERVICECFG_ENTRY_CGROUPS 4

/* Error codes, kept per thread. */
void ZTLIBCErrSetEx(int code, const char* file, int line);
int ZTLIBCErrGet(void);

/* String list. */
ZTLIBSZLIST* ZTLIBCSzListAlloc(int initialSize);
const char* ZTLIBCSzListGet(const ZTLIBSZLIST* list, int index); /* null when out of range */
int ZTLIBCSzListPush(ZTLIBSZLIST** list, const char* item);      /* < 0 on failure */
void ZTLIBCSzListFree(ZTLIBSZLIST* list);

/* String hash. */
ZTLIBSZHASH* ZTLIBCSzHashAlloc(int initialSize);
int ZTLIBCSzHashSetValue(ZTLIBSZHASH** hash, const char* key, const char* value); /* < 0 fails */
/* The key's value, or null if absent; the text stays valid until the hash's next change. */
const char* ZTLIBCSzHashGetValue(const ZTLIBSZHASH* hash, const char* key);
int ZTLIBCSzHashCount(const ZTLIBSZHASH* hash);
void ZTLIBCSzHashFree(ZTLIBSZHASH* hash);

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
