// Version 2's "cpu.stat": a found "usage_usec" gives its value in nanoseconds, anything else
// leaves the output as it was.

#include "fuzz_check.h"
#include "sampling/cgroup_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kUntouched = 0x5555;
    uint64_t nanoseconds = kUntouched;
    const bool parsed = zpe::parseCpuStatUsage(zpe::fuzz::textOf(data, size), nanoseconds);
    ZPE_FUZZ_CHECK(parsed || nanoseconds == kUntouched);
    return 0;
}
