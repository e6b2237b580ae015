#ifndef ZPE_PLATFORM_STORAGE_H
#define ZPE_PLATFORM_STORAGE_H

/* The storage library's enumeration of mounted spaces and its volume numbers. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Selector of ZANTOSpaceInfoEnum: every mounted space that a block device carries. */
#define ZANTO_SPACE_INFO_MOUNTED 1

/* One mounted space. The library's users rely on the device path, the volume path and the
 * next pointer at fixed offsets; the other fields are informative. Texts are NUL-terminated;
 * a mount whose paths do not fit is left out of the list rather than cut. */
typedef struct _tag_ZANTO_SPACE_INFO {
    char szDevPath[128];   /* the block device node that carries the space, as mounted */
    char szVolPath[256];   /* where the space is mounted */
    char szFsType[32];     /* file-system type */
    char szMntOpts[400];   /* mount options, cut to fit */
    int volId;             /* ZANTOVolIDParse of szVolPath: N for "/volumeN", else -1 */
    unsigned int devMajor; /* device number of szDevPath */
    unsigned int devMinor;
    int readOnly; /* non-zero when mounted read-only */
    char reserved[24];
    struct _tag_ZANTO_SPACE_INFO* next; /* null in the last record */
} ZANTO_SPACE_INFO;

#ifdef __cplusplus
static_assert(offsetof(ZANTO_SPACE_INFO, szDevPath) == 0, "device path offset");
static_assert(offsetof(ZANTO_SPACE_INFO, szVolPath) == 128, "volume path offset");
static_assert(offsetof(ZANTO_SPACE_INFO, next) == 856, "next pointer offset");
#endif

/* Fills *ret_list with a heap list of the spaces that `selector` names (only
 * ZANTO_SPACE_INFO_MOUNTED is known) and returns how many records it holds, 0 with a null
 * list when there are none. Negative on failure, *ret_list untouched. */
int ZANTOSpaceInfoEnum(int selector, ZANTO_SPACE_INFO** ret_list);
/* Frees a whole list from ZANTOSpaceInfoEnum; null is allowed. */
void ZANTOSpaceInfoFree(ZANTO_SPACE_INFO* list);
/* The number N of a volume path "/volumeN" (digits only, nothing after them), else -1. */
int ZANTOVolIDParse(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* ZPE_PLATFORM_STORAGE_H */
