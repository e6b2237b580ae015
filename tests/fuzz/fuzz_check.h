#ifndef ZPE_FUZZ_FUZZ_CHECK_H
#define ZPE_FUZZ_FUZZ_CHECK_H

// What the fuzz targets share: the input as text, and a check of a parser's own promises
// that stops the run, so that libFuzzer keeps the input that broke one.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#define ZPE_FUZZ_CHECK(condition)                                                         \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

namespace zpe::fuzz {

inline std::string_view textOf(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Whether `part` lies within `whole`: a view that a parser hands back must point into the
// text that it was given, never into a copy that goes away.
inline bool isWithin(std::string_view part, std::string_view whole) {
    const auto begin = reinterpret_cast<uintptr_t>(part.data());
    const auto wholeBegin = reinterpret_cast<uintptr_t>(whole.data());
    return part.empty() ||
           (begin >= wholeBegin && begin - wholeBegin + part.size() <= whole.size());
}

}  // namespace zpe::fuzz

#endif  // ZPE_FUZZ_FUZZ_CHECK_H
