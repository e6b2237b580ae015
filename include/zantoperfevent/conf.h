#ifndef ZANTOPERFEVENT_CONF_H
#define ZANTOPERFEVENT_CONF_H

/* The rule configuration store: performance-event rules kept as sections of
 * /usr/zanto/etc/zantoperfevent.conf and handed out as fixed-size records.
 *
 * Every call may be made from any thread of any process; the store keeps no state between
 * calls. Changes (add, delete, set) take the exclusive store lock, waiting at most 30
 * seconds, and first complete a set that a killed writer left unfinished. Reads (list,
 * get, exists) take no lock and see the rules before or after any change, and during a set
 * the old rule or the new one. Failures record a core-library error code (ZTLIBCErrGet)
 * and are logged to syslog at priority 3 under the call's source name (conf_add,
 * conf_get...). No call lets an exception out: one that reaches a call's boundary is
 * logged under "exported_call" and gives the call's failure value. */

#include <stddef.h>

#include <zantoperfevent/export.h>

ZPE_BEGIN_C_DECLS

/* One rule. Plain data, copied byte for byte. The rule section name "%d_%s_%d_%d" of
 * type, service, resource and level identifies the rule. */
typedef struct _tag_ZANTOPERFEVENT_CONF_SETTING {
    char name[1024];   /* the rule's section name */
    int type;          /* identity, first part */
    char service[128]; /* identity, second part: the watched object's name */
    int resource;      /* identity, third part: a ZANTOPERFEVENT_RESOURCE_TYPE value */
    int level;         /* identity, fourth part */
    char hash[64];     /* free text kept with the rule */
    int threshold;
    int max_retry;
    int min_check;
    int enable; /* non-zero: the rule is switched on */
} ZANTOPERFEVENT_CONF_SETTING;

/* One link of a list of rules; the node owns its record. */
typedef struct _tag_ZantoPerfEventConfSettingNode {
    ZANTOPERFEVENT_CONF_SETTING* setting;
    struct _tag_ZantoPerfEventConfSettingNode* next;
} ZantoPerfEventConfSettingNode;

#ifdef __cplusplus
static_assert(sizeof(ZANTOPERFEVENT_CONF_SETTING) == 1244, "rule record size");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, name) == 0, "name offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, type) == 1024, "type offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, service) == 1028, "service offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, resource) == 1156, "resource offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, level) == 1160, "level offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, hash) == 1164, "hash offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, threshold) == 1228, "threshold offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, max_retry) == 1232, "max_retry offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, min_check) == 1236, "min_check offset");
static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, enable) == 1240, "enable offset");
static_assert(sizeof(ZantoPerfEventConfSettingNode) == 2 * sizeof(void*), "node size");
static_assert(offsetof(ZantoPerfEventConfSettingNode, next) == sizeof(void*), "next offset");
#else
_Static_assert(sizeof(ZANTOPERFEVENT_CONF_SETTING) == 1244, "rule record size");
_Static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, hash) == 1164, "hash offset");
_Static_assert(offsetof(ZANTOPERFEVENT_CONF_SETTING, enable) == 1240, "enable offset");
#endif

struct ZTLIBSZHASH;

/* A new list of the rules whose section name is `name` (every rule for null), in file
 * order, or null when there is none or the file is missing (silently) or cannot be read
 * (logged). A failure part-way returns the rules read before it. The caller frees the list
 * with ZANTOPerfEventConfListFree. */
ZPE_EXPORT ZantoPerfEventConfSettingNode* ZANTOPerfEventConfListGet(const char* name);
/* Frees a list, its nodes and their records. Null is ignored. */
ZPE_EXPORT void ZANTOPerfEventConfListFree(ZantoPerfEventConfSettingNode* list);
/* Frees one record from ZANTOPerfEventConfGet. Null is ignored. */
ZPE_EXPORT void ZANTOPerfEventConfFree(ZANTOPERFEVENT_CONF_SETTING* setting);
/* A heap copy of the (first) rule of section name `name`, or null: 0x0D00 for a null name,
 * a log line when there is no such rule, 0x0200 when the copy cannot be allocated. The
 * caller frees it with ZANTOPerfEventConfFree. */
ZPE_EXPORT ZANTOPERFEVENT_CONF_SETTING* ZANTOPerfEventConfGet(const char* name);
/* 1 when a rule of section name `name` is stored, else 0 (also when the rules cannot be
 * read, and for a null name, with 0x0D00). */
ZPE_EXPORT int ZANTOPerfEventIsConfExisted(const char* name);
/* Stores a new rule under the section name of its four identity fields (its `name` is not
 * used). Returns 0, or -1: 0x0D00 null record, 0x2300 the rule exists, 0x0D00 a text that
 * holds a line break (or a service that holds ']'), the core library's code otherwise. */
ZPE_EXPORT int ZANTOPerfEventConfAdd(const ZANTOPERFEVENT_CONF_SETTING* setting);
/* Removes the rule of section name `name`. Returns 0, or -1: 0x0D00 null name, 0x2200 no
 * such rule, the core library's code otherwise. */
ZPE_EXPORT int ZANTOPerfEventConfDelete(const char* name);
/* Replaces the rule stored under `setting->name` by the record, under the section name of
 * its identity fields (a rule whose identity changed moves; a `name` of no rule adds the
 * record). Returns 0, or -1: 0x0D00 null record, 0x2300 the new identity is another
 * rule's, the core library's code otherwise, the old rule kept. A writer killed part-way
 * loses neither rule: the next change completes the set. */
ZPE_EXPORT int ZANTOPerfEventConfSet(const ZANTOPERFEVENT_CONF_SETTING* setting);
/* Sets the record's ten pairs into the hash behind `hash`, which may be replaced. Returns
 * 0, or -1 at the first pair that cannot be set (0x2A00). Neither argument is checked. */
ZPE_EXPORT int ZANTOPerfEventConfToHash(struct ZTLIBSZHASH** hash,
                                        const ZANTOPERFEVENT_CONF_SETTING* setting);

ZPE_END_C_DECLS

#endif /* ZANTOPERFEVENT_CONF_H */
