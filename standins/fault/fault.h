#ifndef ZANTOPLATFORM_FAULT_H
#define ZANTOPLATFORM_FAULT_H

/* A seam for tests: any stand-in call can be told to fail, and every call is counted.
 * A stand-in asks ZPlatFaultHit("CallName") on entry; when it answers 1 the call fails
 * the way the real library would (null, a negative result or 0, with its error code). */

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the calls named `call` fail `times` times, after `skip` calls that succeed.
 * times < 0 fails every call from then on. */
void ZPlatFaultSet(const char* call, int skip, int times);
/* Disarms every fault and resets every counter. */
void ZPlatFaultReset(void);
/* How often `call` was made since the last reset. */
int ZPlatCallCount(const char* call);
/* Counts a call; returns 1 when it must fail. */
int ZPlatFaultHit(const char* call);

#ifdef __cplusplus
}
#endif

#endif /* ZANTOPLATFORM_FAULT_H */
