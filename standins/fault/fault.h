#ifndef ZANTOPLATFORM_FAULT_H
#define ZANTOPLATFORM_FAULT_H

/* A seam for tests: any stand-in call can be told to fail, and every call is counted.
 * A stand-in asks ZPLAT_FAULT_HIT("CallName") (or ZPlatFaultHit) on entry; when it answers 1
 * the call fails the way the real library would (null, a negative result or 0, with its
 * error code).
 *
 * The seams switch on with the process's first ZPlatFaultSet or ZPlatFaultReset, which
 * every test that arms a fault or counts calls makes first. Until then a seam neither
 * counts nor fails, and costs one relaxed load of a flag: a program that never uses them
 * (the tool, the service, a benchmark) pays nothing else on the stand-ins' hot paths. */

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the calls named `call` fail `times` times, after `skip` calls that succeed.
 * times < 0 fails every call from then on. */
void ZPlatFaultSet(const char* call, int skip, int times);
/* Disarms every fault and resets every counter. */
void ZPlatFaultReset(void);
/* How often `call` was made since the last reset (since the seams switched on). */
int ZPlatCallCount(const char* call);
/* Counts a call; returns 1 when it must fail. */
int ZPlatFaultHit(const char* call);

/* One call's counter and armed fault. It lives as long as the process. */
typedef struct ZPlatFaultState ZPlatFaultState;
/* The state of the calls named `call`, made on first use. */
ZPlatFaultState* ZPlatFaultStateOf(const char* call);
/* ZPlatFaultHit for a state already looked up: a relaxed atomic increment while no fault
 * is armed (once the seams are on). */
int ZPlatFaultHitState(ZPlatFaultState* state);
/* `calls` calls of one kind made in a row, counted at once while no fault is armed (one
 * atomic add for the lot): returns how many succeed before the first that must fail, which
 * is counted too; `calls` when none fails. */
int ZPlatFaultHitMany(ZPlatFaultState* state, int calls);

#ifdef __cplusplus
}

#include <atomic>

namespace zpe::fault {
/* Whether the seams are on: set once, by the first ZPlatFaultSet or ZPlatFaultReset. */
extern std::atomic<bool> g_seamsOn;
inline bool seamsOn() noexcept {
    return g_seamsOn.load(std::memory_order_relaxed);
}
}  // namespace zpe::fault

/* ZPlatFaultHit with the name looked up once per call site rather than on every call: the
 * stand-ins' calls sit on hot paths (ten thousand hash reads in one rule listing). `call`
 * must be a string literal. */
#define ZPLAT_FAULT_HIT(call)                                                    \
    ([]() noexcept {                                                             \
        if (!zpe::fault::seamsOn()) {                                            \
            return 0;                                                            \
        }                                                                        \
        static ZPlatFaultState* const zplatFaultState = ZPlatFaultStateOf(call); \
        return ZPlatFaultHitState(zplatFaultState);                              \
    }())
/* ZPlatFaultHitMany with the name looked up once per call site. */
#define ZPLAT_FAULT_HIT_MANY(call, calls)                                        \
    ([](int zplatCalls) noexcept {                                               \
        if (!zpe::fault::seamsOn()) {                                            \
            return zplatCalls > 0 ? zplatCalls : 0;                              \
        }                                                                        \
        static ZPlatFaultState* const zplatFaultState = ZPlatFaultStateOf(call); \
        return ZPlatFaultHitMany(zplatFaultState, zplatCalls);                   \
    }(calls))
#endif

#endif /* ZANTOPLATFORM_FAULT_H */
