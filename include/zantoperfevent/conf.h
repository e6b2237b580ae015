#ifndef ZANTOPERFEVENT_CONF_H
#define ZANTOPERFEVENT_CONF_H

/* The rule configuration store: performance-event rules kept as sections of
 * /usr/zanto/etc/zantoperfevent.conf and handed out as fixed-size records. */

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

ZPE_EXPORT ZantoPerfEventConfSettingNode* ZANTOPerfEventConfListGet(const char* name);
ZPE_EXPORT void ZANTOPerfEventConfListFree(ZantoPerfEventConfSettingNode* list);
ZPE_EXPORT void ZANTOPerfEventConfFree(ZANTOPERFEVENT_CONF_SETTING* setting);
ZPE_EXPORT ZANTOPERFEVENT_CONF_SETTING* ZANTOPerfEventConfGet(const char* name);
ZPE_EXPORT int ZANTOPerfEventIsConfExisted(const char* name);
ZPE_EXPORT int ZANTOPerfEventConfAdd(const ZANTOPERFEVENT_CONF_SETTING* setting);
ZPE_EXPORT int ZANTOPerfEventConfDelete(const char* name);
ZPE_EXPORT int ZANTOPerfEventConfSet(const ZANTOPERFEVENT_CONF_SETTING* setting);
ZPE_EXPORT int ZANTOPerfEventConfToHash(struct ZTLIBSZHASH** hash,
                                        const ZANTOPERFEVENT_CONF_SETTING* setting);

ZPE_END_C_DECLS

#endif /* ZANTOPERFEVENT_CONF_H */
