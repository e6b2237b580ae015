#ifndef ZPE_UTIL_LOG_H
#define ZPE_UTIL_LOG_H

// The system's log form: priority 3 (error), "%s:%d " with the source name and the line,
// then the message. The source name is the file's name without its extension; a file
// whose messages belong to a family under one name (the value getters) defines
// ZPE_LOG_SOURCE before including this header.

#include <errno.h>
#include <stddef.h>
#include <syslog.h>

namespace zpe {

struct SourceName {
    char text[128];
};

constexpr SourceName sourceNameOf(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    SourceName name{};
    for (size_t i = 0; base[i] != '\0' && base[i] != '.' && i + 1 < sizeof(name.text); ++i) {
        name.text[i] = base[i];
    }
    return name;
}

}  // namespace zpe

#ifndef ZPE_LOG_SOURCE
#define ZPE_LOG_SOURCE                                                                  \
    ([]() -> const char* {                                                              \
        static constexpr ::zpe::SourceName kSourceName = ::zpe::sourceNameOf(__FILE__); \
        return kSourceName.text;                                                        \
    }())
#endif

namespace zpe {

// Logs the printf-formatted message at LOG_ERR as "source:line message", whatever its
// length. errno is kept as it was.
void logError(const char* source, int line, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// The message of `error` (the calling thread's errno unless given), as syslog's %m would
// write it. strerror_r, because strerror may share its buffer between threads.
struct ErrnoText {
    char text[256];
};
ErrnoText errnoText(int error = errno) noexcept;

}  // namespace zpe

// ZPE_LOG_ERR("Fail to parse message") logs "rule_reached_ctrl:123 Fail to parse message";
// ZPE_LOG_ERR("Fail to attach, errno: %s", zpe::errnoText().text) adds errno's message.
#define ZPE_LOG_ERR(...) ::zpe::logError(ZPE_LOG_SOURCE, __LINE__, __VA_ARGS__)

#endif  // ZPE_UTIL_LOG_H
