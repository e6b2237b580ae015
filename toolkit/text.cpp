/*
 * Checks and repairs text that may not be UTF-8, and trims blanks. The check and the escaping walk
 * the text the same way, one well-formed sequence at a time, and ruleNamesAreText uses both: the
 * check to decide, the escaping to name the rule in its warning.
 */
#include "text.h"

#include <zantoutil/text.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace zpe::tools {

namespace {

// The length of the well-formed UTF-8 sequence at `text[i]`; 0 when it is none.
size_t utf8SequenceAt(std::string_view text, size_t i) {
    return zpe::utf8SequenceLength(text.substr(i));
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceAt(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string escapeNonUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceAt(text, i);
        if (length == 0) {
            char escaped[8];
            // The cast keeps a byte above 0x7f from being sign-extended: 0xff gives \xff, four
            // characters, not \xffffffff.
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<uint8_t>(text[i]));
            out += escaped;
            // Steps over one byte only, so that good text right after a bad byte is still kept.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool ruleNamesAreText(std::string_view name, std::string_view object, const char* output) {
    if (isValidUtf8(name) && isValidUtf8(object)) {
        return true;
    }
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::string escaped = escapeNonUtf8(name);
    const std::lock_guard<std::mutex> lock(mutex);
    // The key pairs rule and output, so a rule left out of two outputs is reported once for each.
    if (told.insert(escaped + '\n' + output).second) {
        std::fprintf(stderr,
                     "zantoperfevent: warning: the rule %s is left out of %s: its name or object "
                     "is not UTF-8 text (correct it in the rule file)\n",
                     escaped.c_str(), output);
    }
    return false;
}

// The result points into the caller's text and must not outlive it; a text of blanks alone comes
// back empty.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace zpe::tools
