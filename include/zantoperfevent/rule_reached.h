#ifndef ZANTOPERFEVENT_RULE_REACHED_H
#define ZANTOPERFEVENT_RULE_REACHED_H

/* The rule-reached state: a JSON object of reached rule keys in the System V shared
 * segment with key 6690, guarded by the lock file /tmp/zantoperfevent_shm_access.lock. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <zantoperfevent/export.h>

ZPE_BEGIN_C_DECLS

ZPE_EXPORT int ZANTOPerfEventAllocShm(void);
ZPE_EXPORT int ZANTOPerfEventDeallocShm(void);
ZPE_EXPORT bool ZANTOPerfEventIsRuleReached(const char* key);
ZPE_EXPORT int ZANTOPerfEventRuleReachedUpdate(char* key, bool reached);

ZPE_END_C_DECLS

#endif /* ZANTOPERFEVENT_RULE_REACHED_H */
