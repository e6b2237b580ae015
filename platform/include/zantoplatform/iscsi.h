#ifndef ZPE_PLATFORM_ISCSI_H
#define ZPE_PLATFORM_ISCSI_H

/* The iSCSI statistics library: one call hands out a record for every LUN that the
 * target side serves. */

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZANTO_ISCSITOP_LUN_NAME_SIZE 42
#define ZANTO_ISCSITOP_TARGET_SIZE 294

/* One LUN's statistics: 400 bytes, native byte order. */
typedef struct ZANTO_ISCSITOP_INFO {
    char szLunName[ZANTO_ISCSITOP_LUN_NAME_SIZE]; /* the LUN's name, NUL-terminated */
    char szTarget[ZANTO_ISCSITOP_TARGET_SIZE];    /* the serving target's IQN, NUL-terminated */
    uint64_t u64ReadThroughput;                   /* bytes read per second */
    uint64_t u64WriteThroughput;                  /* bytes written per second */
    uint64_t u64ReadLatency;                      /* mean read latency, microseconds */
    uint64_t u64WriteLatency;                     /* mean write latency, microseconds */
    unsigned char reserved[32];                   /* zero */
} ZANTO_ISCSITOP_INFO;

static_assert(sizeof(ZANTO_ISCSITOP_INFO) == 400, "a LUN record is 400 bytes");
static_assert(offsetof(ZANTO_ISCSITOP_INFO, szLunName) == 0, "LUN name at 0");
static_assert(offsetof(ZANTO_ISCSITOP_INFO, szTarget) == 42, "second text at 42");
static_assert(offsetof(ZANTO_ISCSITOP_INFO, u64ReadThroughput) == 336, "first pair at 336");
static_assert(offsetof(ZANTO_ISCSITOP_INFO, u64WriteThroughput) == 344, "first pair at 344");
static_assert(offsetof(ZANTO_ISCSITOP_INFO, u64ReadLatency) == 352, "second pair at 352");
static_assert(offsetof(ZANTO_ISCSITOP_INFO, u64WriteLatency) == 360, "second pair at 360");

/* Returns a heap array of one record per LUN, released by the caller with free(), and
 * writes the number of records to *ret_count; the array is not null even for zero
 * records. Returns null on failure (errno set) and leaves *ret_count alone. */
ZANTO_ISCSITOP_INFO* GetZantoiscsitopInfoStructs(int* ret_count);

#ifdef __cplusplus
}
#endif

#endif /* ZPE_PLATFORM_ISCSI_H */
