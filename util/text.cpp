#include <zantoutil/text.h>

#include <stdio.h>
#include <string.h>

namespace zpe {

size_t copyBounded(std::string_view text, char* ret_buffer, size_t size) noexcept {
    if (ret_buffer == nullptr || size == 0) {
        return 0;
    }
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    if (length > 0) {  // an empty view may hold a null pointer, which memcpy must not get
        memcpy(ret_buffer, text.data(), length);
    }
    ret_buffer[length] = '\0';
    return length;
}

std::string quotePeerText(std::string_view text, size_t maxBytes, size_t alreadyCut) {
    const std::string_view kept = text.substr(0, maxBytes);
    std::string quoted;
    quoted.reserve(kept.size());
    for (const char c : kept) {
        const auto byte = static_cast<unsigned char>(c);
        constexpr unsigned char kDelete = 0x7f;
        if (byte < 0x20 || byte == kDelete || c == '\\') {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    const size_t cut = text.size() - kept.size() + alreadyCut;
    if (cut > 0) {
        quoted += "... " + std::to_string(cut) + " more bytes";
    }
    return quoted;
}

}  // namespace zpe
