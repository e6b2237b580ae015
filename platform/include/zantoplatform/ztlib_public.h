#ifndef ZPE_PLATFORM_ZTLIB_PUBLIC_H
#define ZPE_PLATFORM_ZTLIB_PUBLIC_H

/* The core library's calls that callers of libzantoperfevent make themselves: reading and
 * clearing the error code that a failed call recorded (the rule store's failures record
 * theirs here), and the string hash that ZANTOPerfEventConfToHash fills. Installed with the
 * platform's development files; link with `pkg-config --libs zantoplatform` (zantoperfevent's
 * pkg-config file brings it along). */

#ifdef __cplusplus
extern "C" {
#endif

/* A string-to-string hash. Opaque; calls that grow it may replace the handle. */
typedef struct ZTLIBSZHASH ZTLIBSZHASH;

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

/* The error code that the calling thread's last failed call recorded; 0 before any
 * failure. Each thread keeps its own. */
int ZTLIBCErrGet(void);
/* Records an error code for the calling thread, which ZTLIBCErrGet reads back. A caller
 * that reads the code of a call clears it first (code 0), so that an earlier failure is
 * never taken for that call's. */
void ZTLIBCErrSetEx(int code, const char* file, int line);

/* String hash. Alloc returns a new hash (null when out of memory), which the caller
 * releases with Free. SetValue copies both texts and may replace *hash; < 0 on failure.
 * GetValue returns the key's value, or null if absent; the text stays valid until the
 * hash's next change. None of them may be called on one hash from two threads at once. */
ZTLIBSZHASH* ZTLIBCSzHashAlloc(int initialSize);
int ZTLIBCSzHashSetValue(ZTLIBSZHASH** hash, const char* key, const char* value);
const char* ZTLIBCSzHashGetValue(const ZTLIBSZHASH* hash, const char* key);
int ZTLIBCSzHashCount(const ZTLIBSZHASH* hash);
void ZTLIBCSzHashFree(ZTLIBSZHASH* hash);

#ifdef __cplusplus
}
#endif

#endif /* ZPE_PLATFORM_ZTLIB_PUBLIC_H */
