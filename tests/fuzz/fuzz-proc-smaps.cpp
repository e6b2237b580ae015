// "/proc/PID/smaps": the file is read and summed in pieces of whole lines, so the sum over
// the pieces must not depend on where the pieces end. Here every line is a piece of its own.

#include <zantoutil/read_file.h>
#include "fuzz_check.h"
#include "sampling/proc_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zpe::fuzz::textOf(data, size);
    const uint64_t whole = zpe::parseSmapsPssKilobytes(text);
    uint64_t pieces = 0;
    zpe::forEachLine(text, [&pieces](std::string_view line) {
        pieces += zpe::parseSmapsPssKilobytes(line);
        return true;
    });
    ZPE_FUZZ_CHECK(pieces == whole);
    return 0;
}
