#include <zantoutil/log.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace zpe {

void logError(const char* source, int line, const char* format, ...) noexcept {
    const int saved = errno;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char message[512];
    const int length = vsnprintf(message, sizeof(message), format, args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof(message)) {
        syslog(LOG_ERR, "%s:%d %s", source, line, message);
    } else if (length >= 0) {
        // A long message (a path of several kilobytes) is logged whole.
        const size_t size = static_cast<size_t>(length) + 1;
        char* whole = static_cast<char*>(malloc(size));
        if (whole != nullptr && vsnprintf(whole, size, format, again) >= 0) {
            syslog(LOG_ERR, "%s:%d %s", source, line, whole);
        }
        free(whole);
    }
    va_end(again);
    va_end(args);
    errno = saved;
}

ErrnoText errnoText(int error) noexcept {
    ErrnoText result{};
    // The GNU strerror_r: it returns the message, in `result.text` or in a static string.
    const char* message = strerror_r(error, result.text, sizeof(result.text));
    if (message != result.text) {
        snprintf(result.text, sizeof(result.text), "%s", message);
    }
    return result;
}

}  // namespace zpe
