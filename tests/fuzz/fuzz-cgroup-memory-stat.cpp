// "memory.stat", read for version 1's "rss" and for version 2's "anon": each answer is one
// of its three outcomes, and only a found number is written.

#include "fuzz_check.h"
#include "sampling/cgroup_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kUntouched = 0x5555;
    for (const auto parse : {zpe::parseMemoryStatRss, zpe::parseMemoryStatAnon}) {
        uint64_t bytes = kUntouched;
        const int result = parse(zpe::fuzz::textOf(data, size), bytes);
        ZPE_FUZZ_CHECK(result == -1 || result == 0 || result == 1);
        ZPE_FUZZ_CHECK(result == 1 || bytes == kUntouched);
    }
    return 0;
}
