#include "fault/fault.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace {

struct FaultState {
    int calls = 0;
    int skip = 0;
    int times = 0;
};

std::mutex& faultMutex() {
    static std::mutex m;
    return m;
}

// std::less<> looks names up without building a std::string, so a call that was counted
// once is counted again without an allocation (the lock calls are on a hot path).
using FaultMap = std::map<std::string, FaultState, std::less<>>;

FaultMap& faults() {
    static FaultMap f;
    return f;
}

FaultState& stateOf(const char* call) {
    FaultMap& f = faults();
    auto it = f.find(std::string_view(call));
    if (it == f.end()) {
        it = f.emplace(call, FaultState{}).first;
    }
    return it->second;
}

}  // namespace

extern "C" void ZPlatFaultSet(const char* call, int skip, int times) {
    std::lock_guard<std::mutex> guard(faultMutex());
    FaultState& s = stateOf(call);
    s.skip = skip;
    s.times = times;
}

extern "C" void ZPlatFaultReset(void) {
    std::lock_guard<std::mutex> guard(faultMutex());
    faults().clear();
}

extern "C" int ZPlatCallCount(const char* call) {
    std::lock_guard<std::mutex> guard(faultMutex());
    auto it = faults().find(std::string_view(call));
    return it == faults().end() ? 0 : it->second.calls;
}

extern "C" int ZPlatFaultHit(const char* call) {
    std::lock_guard<std::mutex> guard(faultMutex());
    FaultState& s = stateOf(call);
    ++s.calls;
    if (s.times == 0) {
        return 0;
    }
    if (s.skip > 0) {
        --s.skip;
        return 0;
    }
    if (s.times > 0) {
        --s.times;
    }
    return 1;
}
