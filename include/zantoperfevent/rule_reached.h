#ifndef ZANTOPERFEVENT_RULE_REACHED_H
#define ZANTOPERFEVENT_RULE_REACHED_H

/* The rule-reached state: a JSON object of reached rule keys in the System V shared
 * segment with key 6690, guarded by the lock file /tmp/zantoperfevent_shm_access.lock.
 * Any process that may read the segment can query it, and any process that may write it
 * can update it, whichever process created it, provided that it is trusted: its owner and
 * its creator are root or the caller's effective uid, and neither its group nor others may
 * write it. Any call but the creation treats a segment that is not trusted as unusable,
 * logging "Fail to trust the segment (owner uid U, creator uid C, mode M)", and a segment
 * larger than 64 MiB as unparseable ("Fail to parse message"), without reading either.
 * Threads: every call may be made from any thread; the calls of one process run one at a
 * time (they share the process's kept attachment and last document). Failures are logged
 * to syslog at priority 3 under the source name "rule_reached_ctrl". No call lets an
 * exception out: one that reaches a call's boundary is logged under "exported_call" and
 * gives the call's failure value. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <zantoperfevent/export.h>

ZPE_BEGIN_C_DECLS

/* Creates the 64-byte segment if none holds the key, or opens the one that does, and
 * resets its content to the empty object "{}". Takes no lock. A segment that is not
 * trusted (see below) is removed and replaced by a new one when the caller is root,
 * logging "Removed an untrusted segment (...)"; anyone else fails on it. A segment larger
 * than 64 MiB is replaced as well. Returns 0, or -1 on failure. */
ZPE_EXPORT int ZANTOPerfEventAllocShm(void);

/* Marks the segment this process last created or used for destruction, and detaches this
 * process's kept attachment of it; it goes once no other process is attached. Returns 0, also when
 * this process never knew a segment, or -1 when the segment cannot be marked (for instance because
 * it is gone). */
ZPE_EXPORT int ZANTOPerfEventDeallocShm(void);

/* Under the shared lock: whether `key` is a member of the object in the segment. false
 * also on every failure (no segment, lock not obtained, content not a JSON object), so a
 * caller that must tell "not reached" from a failure uses ZANTOPerfEventRuleReachedQuery.
 * Never writes to the segment. */
ZPE_EXPORT bool ZANTOPerfEventIsRuleReached(const char* key);

/* The same query, telling a failure from "not reached": under the shared lock, writes
 * whether `key` is a member of the object in the segment to *ret_reached and returns 0.
 * Returns -1, leaving *ret_reached unwritten, when `key` or `ret_reached` is null (nothing
 * logged) or on any failure of the query, logging the same lines as
 * ZANTOPerfEventIsRuleReached. Both pointers stay the caller's; neither is kept. Never
 * writes to the segment, so a process that may only read it can query. */
ZPE_EXPORT int ZANTOPerfEventRuleReachedQuery(const char* key, bool* ret_reached);

/* Under the exclusive lock: marks `key` reached (true) or removes it (false) and writes the
 * object back, replacing the segment by a larger or smaller one when the text has outgrown
 * it or shrunk below a quarter of it. `key` is not changed or kept. Returns 0, or -1 on
 * failure (also for a null key); when a replacement fails the previous state is put
 * back. */
ZPE_EXPORT int ZANTOPerfEventRuleReachedUpdate(const char* key, bool reached);

ZPE_END_C_DECLS

#endif /* ZANTOPERFEVENT_RULE_REACHED_H */
