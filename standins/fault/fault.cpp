#include "fault/fault.h"

#include <map>
#include <mutex>
#include <string>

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

std::map<std::string, FaultState>& faults() {
    static std::map<std::string, FaultState> f;
    return f;
}

}  // namespace

extern "C" void ZPlatFaultSet(const char* call, int skip, int times) {
    std::lock_guard<std::mutex> guard(faultMutex());
    FaultState& s = faults()[call];
    s.skip = skip;
    s.times = times;
}

extern "C" void ZPlatFaultReset(void) {
    std::lock_guard<std::mutex> guard(faultMutex());
    faults().clear();
}

extern "C" int ZPlatCallCount(const char* call) {
    std::lock_guard<std::mutex> guard(faultMutex());
    auto it = faults().find(call);
    return it == faults().end() ? 0 : it->second.calls;
}

extern "C" int ZPlatFaultHit(const char* call) {
    std::lock_guard<std::mutex> guard(faultMutex());
    FaultState& s = faults()[call];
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
