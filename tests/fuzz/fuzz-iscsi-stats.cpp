// The iSCSI statistics file: its records are parsed straight into an array of one record a
// line, so the parser must write no more records than the text has lines, and each record
// it writes holds NUL-terminated texts and zero reserved bytes.
//
// The parser is private to the stand-in's source, around its file read; the target
// includes that source, so that it calls the parser on the text itself.

#include "iscsi/iscsi.cpp"

#include <vector>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zpe::fuzz::textOf(data, size);
    // Sized as GetZantoiscsitopInfoStructs sizes the caller's array.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // Filled with a byte that no record writes, so that a record left half-written shows.
    std::vector<ZANTO_ISCSITOP_INFO> records(lines);
    memset(records.data(), 0xa5, lines * sizeof(ZANTO_ISCSITOP_INFO));
    const size_t count = parseStatsFile(text, records.data());
    ZPE_FUZZ_CHECK(count <= lines);
    for (size_t i = 0; i < count; ++i) {
        const ZANTO_ISCSITOP_INFO& record = records[i];
        ZPE_FUZZ_CHECK(memchr(record.szLunName, '\0', sizeof(record.szLunName)) != nullptr);
        ZPE_FUZZ_CHECK(memchr(record.szTarget, '\0', sizeof(record.szTarget)) != nullptr);
        for (const unsigned char byte : record.reserved) {
            ZPE_FUZZ_CHECK(byte == 0);
        }
    }
    return 0;
}
