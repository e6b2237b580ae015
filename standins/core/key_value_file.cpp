// key=value files, such as a package's information file "/var/packages/<pkg>/INFO":
//
//   # a comment
//   displayname="Backup Manager"
//   version=1.2

#include <zantoutil/read_file.h>
#include "core/core_internal.h"
#include "fault/fault.h"

namespace zpe::core {

namespace {

// Package information files are a few kilobytes.
constexpr size_t kMaxKeyValueFileBytes = 1u << 20;

// Blanks here are spaces and tabs only. Text made of nothing else comes back as an empty view,
// otherwise the result points into the caller's text.
std::string_view trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

// The results are views into `line` and are written only when true is returned, so a skipped line
// leaves the caller's variables as they were.
bool parseKeyValueLine(std::string_view line, std::string_view* ret_key,
                       std::string_view* ret_value) noexcept {
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') {
        return false;
    }
    // Splitting at the first '=' leaves later ones in the value: `a=b=c` gives the key `a` and the
    // value `b=c`.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view key = trimBlanks(line.substr(0, equals));
    if (key.empty()) {
        return false;
    }
    std::string_view value = trimBlanks(line.substr(equals + 1));
    // The length check stops a lone quote from counting as both the opening and the closing one.
    // One pair is removed after trimming, so blanks inside the quotes survive, and `""` gives an
    // empty value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    *ret_key = key;
    *ret_value = value;
    return true;
}

bool findKeyValue(std::string_view text, std::string_view key, std::string_view* ret_value) {
    bool found = false;
    // The callback cannot end the walk, so `found` makes it ignore the lines after a match. The
    // first of several equal keys wins.
    forEachLine(text, [&](std::string_view line) {
        std::string_view k;
        std::string_view v;
        if (!found && parseKeyValueLine(line, &k, &v) && k == key) {
            *ret_value = v;
            found = true;
        }
    });
    return found;
}

}  // namespace zpe::core

// Returns 1 with the value copied, 0 when the file was read but lacks the key, and -1 on other
// failures. The 0 case records an error code too.
extern "C" int ZTLIBCFileGetKeyValue(const char* path, const char* key, char* value, int size,
                                     int flags) {
    (void)flags;  // no flag is defined; 0 is passed
    if (ZPLAT_FAULT_HIT("ZTLIBCFileGetKeyValue")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (path == nullptr || key == nullptr || value == nullptr || size <= 0) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return zpe::core::callGuarded(-1, [&] {
        std::string text;
        struct stat st {};
        if (const int err = zpe::readFileBounded(path, zpe::core::kMaxKeyValueFileBytes,
                                                 zpe::OverCap::kFail, text, &st)) {
            ZPLAT_CORE_FAIL(zpe::core::codeOfErrno(err));
            return -1;
        }
        // `found` points into `text`, so the copy into the caller's buffer must happen before this
        // lambda returns.
        std::string_view found;
        if (!zpe::core::findKeyValue(text, key, &found)) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_KEY_NOT_FOUND);
            return 0;
        }
        zpe::copyBounded(found, value, static_cast<size_t>(size));
        return 1;
    });
}
