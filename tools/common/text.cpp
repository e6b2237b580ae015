/*
 * Validates UTF-8 by decoding each sequence and checking the resulting code point, and turns errno
 * values into text.
 */
#include "text.h"

#include <cstdint>
#include <cstring>

namespace zpe::cli {

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        uint32_t least = 0;  // the smallest code point that needs this length
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            // A stray continuation byte or a lead byte from 0xF8 up ends here.
            return false;
        }
        // Checked before the loop below, so that it cannot read past the end.
        if (text.size() - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each byte adds six bits: C3 A9 gives 3, then 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        // C0 AF decodes to 0x2F, below 0x80, and is rejected as overlong.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string errnoText(int err) {
    // The text is copied into the returned string before `buf` goes away.
    char buf[256];
    // The GNU strerror_r: returns the text, in `buf` or in a static string.
    return strerror_r(err, buf, sizeof(buf));
}

}  // namespace zpe::cli
