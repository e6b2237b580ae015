#ifndef ZANTOPERFEVENT_VALUE_GET_H
#define ZANTOPERFEVENT_VALUE_GET_H

/* One measured value for C callers: the kind of object, the object and the resource, as a
 * rule's `type`, `service` and `resource` fields hold them, measured by the value getter of
 * that kind. */

#include <zantoperfevent/export.h>

#ifdef __cplusplus
#include <zantoperfevent/ValueGetter.h>
#else
/* The resources, as ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TYPE numbers them for C++. */
enum ZANTOPERFEVENT_RESOURCE_TYPE {
    ZANTOPERFEVENT_RESOURCE_CPU = 0,
    ZANTOPERFEVENT_RESOURCE_LOAD_1MIN = 1,
    ZANTOPERFEVENT_RESOURCE_LOAD_5MIN = 2,
    ZANTOPERFEVENT_RESOURCE_LOAD_15MIN = 3,
    ZANTOPERFEVENT_RESOURCE_MEMORY = 4,
    ZANTOPERFEVENT_RESOURCE_DISK_IO = 5,
    ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR = 6,
    ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR = 7,
    ZANTOPERFEVENT_RESOURCE_ROOT_USAGE = 8,
    ZANTOPERFEVENT_RESOURCE_TMP_USAGE = 9,
    ZANTOPERFEVENT_RESOURCE_CRASH_DUMP = 10
};
#endif

ZPE_BEGIN_C_DECLS

/* The kinds of watched object, as a rule's `type` holds them, with the getter that measures
 * each, what the object names and the resources it measures:
 *
 *   0  system    ValueGetterSystem       not used             CPU, LOAD_1MIN to _15MIN, MEMORY
 *   1  volume    ValueGetterVolume       the volume's path    any resource: its I/O utilisation
 *   2  lun       ValueGetterLun          the LUN's name       LUN_FIRST_PAIR, LUN_SECOND_PAIR
 *   3  service   ValueGetterService      the service's name   CPU, MEMORY, DISK_IO
 *   4  internal  ValueGetterQorInternal  not used             ROOT_USAGE, TMP_USAGE, CRASH_DUMP
 */
enum ZANTOPERFEVENT_OBJECT_TYPE {
    ZANTOPERFEVENT_OBJECT_SYSTEM = 0,
    ZANTOPERFEVENT_OBJECT_VOLUME = 1,
    ZANTOPERFEVENT_OBJECT_LUN = 2,
    ZANTOPERFEVENT_OBJECT_SERVICE = 3,
    ZANTOPERFEVENT_OBJECT_INTERNAL = 4
};

/* Measures resource `resource` (0 to 10) of object `object` of kind `type` (0 to 4) now, with
 * a getter built for this call alone, and stores the value in `*ret_value`.
 *
 * Returns 0 with the value stored, or -1 with `*ret_value` untouched when there is no value:
 * the getter had none (it returned -1.0, see each getter's header), `type` or `resource` is
 * out of range, `ret_value` is null, or `object` is null or empty for a kind that needs a
 * name (volume, lun, service; system and internal ignore it, null included). A failure
 * inside (memory, the JSON library) also gives -1 and is logged under "ValueGetter"; no
 * exception leaves the call. A known service without control groups measures 0.0, as its
 * getter does.
 *
 * Blocking: service CPU and service DISK_IO sample over an interval and return after about
 * 3 s; the system and volume kinds wait for the resource-monitoring service's reply; every
 * other value is read at once.
 *
 * Threads: safe from several threads at once; each call has its own getter. The LUN kind's
 * calls are serialised among themselves, because the LUN getters of a process share one
 * snapshot of the iSCSI statistics; no other kind waits for another call. The caller owns
 * `object` and `ret_value`; the call keeps neither. */
ZPE_EXPORT int ZANTOPerfEventValueGet(int type, const char* object, int resource,
                                      double* ret_value);

ZPE_END_C_DECLS

#endif /* ZANTOPERFEVENT_VALUE_GET_H */
