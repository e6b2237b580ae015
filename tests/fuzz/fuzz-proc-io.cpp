// "/proc/PID/io": any text parses; a text without a "read_bytes" or "write_bytes" line
// leaves that count as it was.

#include <zantoutil/read_file.h>
#include "fuzz_check.h"
#include "sampling/proc_files.h"

namespace {

bool hasLineStartingWith(std::string_view text, std::string_view key) {
    bool found = false;
    zpe::forEachLine(text, [&](std::string_view line) {
        found = line.substr(0, key.size()) == key;
        return !found;
    });
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zpe::fuzz::textOf(data, size);
    constexpr uint64_t kUntouched = 0x5555;
    uint64_t readBytes = kUntouched;
    uint64_t writeBytes = kUntouched;
    zpe::parseIoBytes(text, readBytes, writeBytes);
    ZPE_FUZZ_CHECK(readBytes == kUntouched || hasLineStartingWith(text, "read_bytes"));
    ZPE_FUZZ_CHECK(writeBytes == kUntouched || hasLineStartingWith(text, "write_bytes"));
    return 0;
}
