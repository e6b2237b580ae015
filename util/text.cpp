/*
 * Copies, checks and renders byte strings without relying on a locale. The quoting walks its input
 * once: plain ASCII is copied or escaped byte by byte, while a byte from 0x80 up goes through the
 * UTF-8 check, which decides whether a whole sequence is kept or one byte is written as hex. Both
 * hex writers share one digit table.
 */
#include <zantoutil/text.h>

#include <stdio.h>
#include <string.h>

namespace zpe {

size_t copyBounded(std::string_view text, char* ret_buffer, size_t size) noexcept {
    if (ret_buffer == nullptr || size == 0) {
        return 0;
    }
    // One byte stays reserved for the NUL: 10 bytes of text into a buffer of 8 copy 7, and a size
    // of 1 leaves just the NUL.
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    if (length > 0) {  // an empty view may hold a null pointer, which memcpy must not get
        memcpy(ret_buffer, text.data(), length);
    }
    ret_buffer[length] = '\0';
    return length;
}

size_t utf8SequenceLength(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte's range depends on the lead: after E0 it starts at A0 (below is
        // overlong), after ED it ends at 9F (above are surrogates), and after F4 at 8F, the limit
        // of U+10FFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(unsigned char c, std::string& out) {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
}

}  // namespace

std::string hexDigits(const unsigned char* bytes, size_t count) {
    std::string hex;
    hex.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        hex += kHexDigits[bytes[i] >> 4];
        hex += kHexDigits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string quoteForLog(std::string_view text, size_t maxBytes, size_t alreadyCut) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && i < maxBytes) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8SequenceLength(text.substr(i));
            // U+0080 to U+009F, the C1 controls: a terminal may take U+009B for CSI.
            const bool c1 =
                length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            // A sequence that crosses the cap is escaped up to it, so no partial character is
            // copied: "é" (C3 A9) with `maxBytes` 1 gives "\xc3... (1 more byte)".
            if (length == 0 || c1 || i + length > maxBytes) {
                appendHexByte(c, out);
                ++i;
                continue;
            }
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    appendHexByte(c, out);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    if (i < text.size() || alreadyCut > 0) {
        // With 1030 bytes of text, a cap of 1024 and 10 bytes already cut, this is 6 + 10 = 16.
        const size_t more = text.size() - i + alreadyCut;
        out += "... (" + std::to_string(more) + (more == 1 ? " more byte)" : " more bytes)");
    }
    return out;
}

}  // namespace zpe
