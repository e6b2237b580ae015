#include "fault/fault.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zpe::fault {
std::atomic<bool> g_seamsOn{false};
}  // namespace zpe::fault

// One call's counter and armed fault. The counter and the armed flag are atomic so that a
// call that is not armed is counted without taking the mutex: every stand-in call goes
// through here, and some are on hot paths (the hash, the section reads, the lock calls).
// skip and times are guarded by the mutex.
struct ZPlatFaultState {
    explicit ZPlatFaultState(const char* callName) : name(callName) {}
    const std::string name;
    std::atomic<int> calls{0};
    std::atomic<bool> armed{false};  // times != 0
    int skip = 0;
    int times = 0;
};

namespace {

using FaultState = ZPlatFaultState;

std::mutex& faultMutex() {
    static std::mutex m;
    return m;
}

// States are never erased (a reset zeroes them), so a pointer to one stays valid for the
// life of the process.
using FaultMap = std::map<std::string, std::unique_ptr<FaultState>, std::less<>>;

FaultMap& faults() {
    static FaultMap* f = new FaultMap;  // never destroyed: stand-ins may be called at exit
    return *f;
}

// Needs the mutex.
FaultState& stateOfLocked(const char* call) {
    FaultMap& f = faults();
    auto it = f.find(std::string_view(call));
    if (it == f.end()) {
        it = f.emplace(call, std::make_unique<FaultState>(call)).first;
    }
    return *it->second;
}

// A per-thread memo of the states of the names seen: callers pass string literals, so the
// same pointer names the same call again. The name is compared too, in case a caller passes
// a buffer that it reuses for another name.
struct Memo {
    static constexpr int kSize = 32;
    const char* names[kSize] = {};
    FaultState* states[kSize] = {};
    int next = 0;
};

thread_local Memo tMemo;

FaultState& stateOf(const char* call) {
    for (int i = 0; i < Memo::kSize; ++i) {
        if (tMemo.names[i] == call && tMemo.states[i]->name == call) {
            return *tMemo.states[i];
        }
    }
    FaultState* state = nullptr;
    {
        std::lock_guard<std::mutex> guard(faultMutex());
        state = &stateOfLocked(call);
    }
    tMemo.names[tMemo.next] = call;
    tMemo.states[tMemo.next] = state;
    tMemo.next = (tMemo.next + 1) % Memo::kSize;
    return *state;
}

}  // namespace

extern "C" void ZPlatFaultSet(const char* call, int skip, int times) {
    std::lock_guard<std::mutex> guard(faultMutex());
    zpe::fault::g_seamsOn.store(true, std::memory_order_release);
    FaultState& s = stateOfLocked(call);
    s.skip = skip;
    s.times = times;
    s.armed.store(times != 0, std::memory_order_release);
}

extern "C" void ZPlatFaultReset(void) {
    std::lock_guard<std::mutex> guard(faultMutex());
    zpe::fault::g_seamsOn.store(true, std::memory_order_release);
    for (auto& entry : faults()) {
        FaultState& s = *entry.second;
        s.calls.store(0, std::memory_order_relaxed);
        s.armed.store(false, std::memory_order_release);
        s.skip = 0;
        s.times = 0;
    }
}

extern "C" int ZPlatCallCount(const char* call) {
    std::lock_guard<std::mutex> guard(faultMutex());
    auto it = faults().find(std::string_view(call));
    return it == faults().end() ? 0 : it->second->calls.load(std::memory_order_relaxed);
}

extern "C" ZPlatFaultState* ZPlatFaultStateOf(const char* call) {
    try {
        std::lock_guard<std::mutex> guard(faultMutex());
        return &stateOfLocked(call);
    } catch (...) {
        // Out of memory while a call site looks up its name: that site goes uncounted and
        // can never be armed, which is all a test seam can do then.
        static FaultState uncounted("");
        return &uncounted;
    }
}

extern "C" int ZPlatFaultHit(const char* call) {
    if (!zpe::fault::seamsOn()) {
        return 0;
    }
    return ZPlatFaultHitState(&stateOf(call));
}

extern "C" int ZPlatFaultHitState(ZPlatFaultState* state) {
    if (!zpe::fault::seamsOn()) {
        return 0;
    }
    FaultState& s = *state;
    s.calls.fetch_add(1, std::memory_order_relaxed);
    // Relaxed is enough: an armed fault is then decided under the mutex, which orders it
    // after ZPlatFaultSet.
    if (!s.armed.load(std::memory_order_relaxed)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(faultMutex());
    if (s.times == 0) {
        return 0;
    }
    if (s.skip > 0) {
        --s.skip;
        return 0;
    }
    if (s.times > 0 && --s.times == 0) {
        s.armed.store(false, std::memory_order_release);
    }
    return 1;
}

extern "C" int ZPlatFaultHitMany(ZPlatFaultState* state, int calls) {
    FaultState& s = *state;
    if (calls <= 0) {
        return 0;
    }
    if (!zpe::fault::seamsOn()) {
        return calls;
    }
    if (!s.armed.load(std::memory_order_relaxed)) {
        s.calls.fetch_add(calls, std::memory_order_relaxed);
        return calls;
    }
    for (int made = 0; made < calls; ++made) {
        if (ZPlatFaultHitState(state)) {
            return made;
        }
    }
    return calls;
}
