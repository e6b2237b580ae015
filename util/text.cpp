#include <zantoutil/text.h>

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

}  // namespace zpe
