// "/proc/PID/status": a thread group id that is found is a valid process id; one that is
// not found leaves the output alone.

#include "fuzz_check.h"
#include "sampling/proc_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int32_t kUntouched = -7;
    int32_t tgid = kUntouched;
    if (zpe::parseStatusTgid(zpe::fuzz::textOf(data, size), tgid)) {
        ZPE_FUZZ_CHECK(tgid > 0);
    } else {
        ZPE_FUZZ_CHECK(tgid == kUntouched);
    }
    return 0;
}
