#include <zantoperfevent/service_display_name.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <zantoplatform/localized.h>
#include <zantoplatform/ztlib.h>
#include <zantoutil/exported_call.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include <zantoutil/path.h>
#include <zantoutil/text.h>

namespace {

constexpr std::string_view kPackagePrefix = "pkgctl-";
constexpr const char* kTextsRoot = "/usr/zanto/zantoman/webman/texts/";
constexpr size_t kKeyValueSize = 1024;
constexpr size_t kConfiguredNameSize = 128;

// Writes `text` to the caller's buffer of `size` (> 0) bytes: at most size - 1 bytes of it,
// then zero bytes up to the end, so the buffer always holds a terminated text.
void copyDisplayName(std::string_view text, char* buf, int size) {
    const size_t capacity = static_cast<size_t>(size);
    const size_t length = zpe::copyBounded(text, buf, capacity);
    std::memset(buf + length, 0, capacity - length);
}

// Looks `key` up in the key=value file `path`. True when found, with its value (terminated
// within the buffer) in `ret_value`.
bool lookUpKeyValue(const char* path, const char* key, char (&ret_value)[kKeyValueSize]) {
    char value[kKeyValueSize] = {};
    if (ZTLIBCFileGetKeyValue(path, key, value, static_cast<int>(sizeof(value)), 0) <= 0) {
        return false;
    }
    value[sizeof(value) - 1] = '\0';
    std::memcpy(ret_value, value, sizeof(value));
    return true;
}

// The display name in the information file of `package`: its key for `language`, else
// "displayname". False when neither is there, or when the name would not name the package's
// own folder (it then opens nothing).
bool readPackageDisplayName(const char* package, const char* language,
                            char (&ret_value)[kKeyValueSize]) {
    if (!zpe::isPathComponent(package)) {
        return false;
    }
    char path[1024] = {};
    const int pathLength = std::snprintf(path, sizeof(path), "/var/packages/%s/INFO", package);
    // A cut path would name some other file under /var/packages.
    if (pathLength < 0 || static_cast<size_t>(pathLength) >= sizeof(path)) {
        return false;
    }
    // The key is cut to 31 characters on purpose: "displayname_" and at most 19 characters
    // of the language code, as the information files spell their keys.
    char key[32];
    (void)std::snprintf(key, sizeof(key), "displayname_%s", language);
    return lookUpKeyValue(path, key, ret_value) || lookUpKeyValue(path, "displayname", ret_value);
}

// The localized text that the service configuration names for `service` by a reference
// "section:key" (split at the first colon; the key keeps any further colons). False when the
// service has no configured display name, it is no reference, the language cannot name a
// texts folder, or its texts lack the section or the key.
bool readServiceDisplayName(const char* service, const char* language, std::string& ret_text) {
    char configured[kConfiguredNameSize] = {};
    if (ZTLIBServicecfgDisplayNameGet(service, configured, static_cast<int>(sizeof(configured))) <
        0) {
        return false;
    }
    const std::string_view reference(configured, strnlen(configured, sizeof(configured)));
    const size_t colon = reference.find(':');
    if (colon == std::string_view::npos || !zpe::isPathComponent(language)) {
        return false;
    }
    const std::string section(reference.substr(0, colon));
    const std::string key(reference.substr(colon + 1));

    ZANTO::NVX::LocalizedStringParser parser;
    const Json::Value texts = parser.ParseTexts(kTextsRoot + std::string(language));
    const Json::Value* sectionTexts = zpe::findMember(texts, section);
    const Json::Value* text =
        sectionTexts != nullptr ? zpe::findMember(*sectionTexts, key) : nullptr;
    if (text == nullptr || !text->isString()) {
        return false;
    }
    ret_text = text->asString();
    return true;
}

// The exported call's body, after its arguments were checked.
int writeDisplayName(const char* szService, char* szDisplayName, int cbDisplayName,
                     const char* szLanguage) {
    const std::string_view service(szService);
    if (service.substr(0, kPackagePrefix.size()) == kPackagePrefix) {
        const char* package = szService + kPackagePrefix.size();
        char value[kKeyValueSize] = {};
        const bool found = readPackageDisplayName(package, szLanguage, value);
        copyDisplayName(found ? value : package, szDisplayName, cbDisplayName);
        return 1;
    }

    std::string text;
    if (readServiceDisplayName(szService, szLanguage, text)) {
        copyDisplayName(text, szDisplayName, cbDisplayName);
    } else {
        copyDisplayName(service, szDisplayName, cbDisplayName);
    }
    return 1;
}

}  // namespace

extern "C" int ZANTOPerfEventGetServiceDisplayName(const char* szService, char* szDisplayName,
                                                   int cbDisplayName, const char* szLanguage) {
    if (szService == nullptr) {
        ZPE_LOG_ERR("String szService should not be NULL.");
        return -1;
    }
    if (szDisplayName == nullptr) {
        ZPE_LOG_ERR("String szDisplayName should not be NULL.");
        return -1;
    }
    if (cbDisplayName <= 0) {
        ZPE_LOG_ERR("Size cbDisplayName should be positive.");
        return -1;
    }
    if (szLanguage == nullptr) {
        ZPE_LOG_ERR("String szLanguage should not be NULL.");
        return -1;
    }

    // The localized-text parser may throw; the buffer is written only once it has answered.
    return zpe::guardExportedCall(__func__, -1, [=] {
        return writeDisplayName(szService, szDisplayName, cbDisplayName, szLanguage);
    });
}
