// "/proc/self/mountinfo": the unified mount found is one of the two places it may be, or none.

#include <string>

#include "fuzz_check.h"
#include "sampling/cgroup_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string unified = zpe::parseMountinfoUnifiedMount(zpe::fuzz::textOf(data, size));
    ZPE_FUZZ_CHECK(unified.empty() || unified == "/sys/fs/cgroup" ||
                   unified == "/sys/fs/cgroup/unified");
    return 0;
}
