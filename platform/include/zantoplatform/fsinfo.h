#ifndef ZPE_PLATFORM_FSINFO_H
#define ZPE_PLATFORM_FSINFO_H

/* File-system figures from the storage library. */

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSINFO_PATH_SIZE 512

/* The figures of the file system that holds a path; sizes in bytes. */
typedef struct FSINFO {
    char szPath[FSINFO_PATH_SIZE]; /* the path asked about, NUL-terminated, cut to fit */
    uint64_t ullFree;              /* free space, including what only root may use */
    uint64_t ullTotal;             /* total size */
    uint64_t ullAvail;             /* free space that unprivileged users may use */
    uint64_t ullBlockSize;         /* the unit of the figures above, as the kernel counts */
    uint64_t ullFiles;             /* inodes in all */
    uint64_t ullFilesFree;         /* free inodes */
} FSINFO;

static_assert(offsetof(FSINFO, ullFree) == 512, "free space at 512");
static_assert(offsetof(FSINFO, ullTotal) == 520, "total size at 520");

/* Fills *ret_info with a heap record of the figures of the file system that holds
 * `path`, to be released with FSInfoFree. Returns 1 on success; on failure returns -1
 * with errno set and leaves *ret_info alone. */
int FSInfoGet(const char* path, FSINFO** ret_info);
/* Releases a record of FSInfoGet; null is allowed. */
void FSInfoFree(FSINFO* info);

#ifdef __cplusplus
}
#endif

#endif /* ZPE_PLATFORM_FSINFO_H */
