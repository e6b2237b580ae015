// "cpuacct.usage": any text with a line gives a number, and an empty file changes nothing.

#include "fuzz_check.h"
#include "sampling/cgroup_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kUntouched = 0x5555;
    uint64_t nanoseconds = kUntouched;
    const bool parsed = zpe::parseCpuAcctUsage(zpe::fuzz::textOf(data, size), nanoseconds);
    ZPE_FUZZ_CHECK(parsed == (size > 0));
    ZPE_FUZZ_CHECK(parsed || nanoseconds == kUntouched);
    return 0;
}
