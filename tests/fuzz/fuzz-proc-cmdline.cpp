// "/proc/PID/cmdline", as the web API's program is named after it: the first word is a
// prefix of the text without a NUL, with at most one blank, at its end, and the name taken
// from it is its part after the last '/'.

#include "fuzz_check.h"
#include "sampling/proc_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = zpe::fuzz::textOf(data, size);
    const std::string_view word = zpe::parseCmdlineFirstWord(text);
    ZPE_FUZZ_CHECK(word.data() == text.data() && word.size() <= text.size());
    ZPE_FUZZ_CHECK(word.find('\0') == std::string_view::npos);
    const size_t blank = word.find(' ');
    ZPE_FUZZ_CHECK(blank == std::string_view::npos || blank + 1 == word.size());

    const std::string_view name = zpe::lastPathComponent(word);
    ZPE_FUZZ_CHECK(name.find('/') == std::string_view::npos);
    ZPE_FUZZ_CHECK(name.data() + name.size() == word.data() + word.size());
    return 0;
}
