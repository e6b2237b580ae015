// "/proc/PID/stat" records: the name is a bounded view that starts right after the first
// '(' of the record, and a record that does not parse changes nothing.

#include "fuzz_check.h"
#include "sampling/proc_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zpe::fuzz::textOf(data, size);
    constexpr std::string_view kUntouched = "untouched";
    zpe::StatRecord record{kUntouched, 7};
    if (!zpe::parseStatRecord(text, record)) {
        ZPE_FUZZ_CHECK(record.name.data() == kUntouched.data() && record.cpuTicks == 7);
        return 0;
    }
    ZPE_FUZZ_CHECK(record.name.size() <= zpe::kStatNameMaxBytes);
    ZPE_FUZZ_CHECK(record.name.data() == text.data() + text.find('(') + 1);
    ZPE_FUZZ_CHECK(zpe::fuzz::isWithin(record.name, text));
    return 0;
}
