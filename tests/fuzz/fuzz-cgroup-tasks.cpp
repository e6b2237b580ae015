// "tasks": one id for every line, whatever the line holds, and nothing left from before.

#include <vector>

#include <zantoutil/read_file.h>
#include "fuzz_check.h"
#include "sampling/cgroup_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zpe::fuzz::textOf(data, size);
    std::vector<int32_t> ids{1, 2, 3};
    zpe::parseTasksIds(text, ids);
    size_t lines = 0;
    zpe::forEachLine(text, [&lines](std::string_view) {
        ++lines;
        return true;
    });
    ZPE_FUZZ_CHECK(ids.size() == lines);
    return 0;
}
