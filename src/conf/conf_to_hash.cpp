#include <zantoperfevent/conf.h>

#include <cstdio>

#include <zantoutil/exported_call.h>

#include "conf/conf_store.h"

namespace {

// Sets one pair; on failure records the hash-set code with the caller's line.
bool setPair(ZTLIBSZHASH** hash, const char* key, const char* value, int line) {
    if (ZTLIBCSzHashSetValue(hash, key, value) < 0) {
        ZTLIBCErrSetEx(ZTLIB_ERR_HASH_SET, ZPE_LOG_SOURCE, line);
        return false;
    }
    return true;
}

}  // namespace

// Sets the rule's ten pairs in their fixed order: name, service, type, resource, level,
// threshold, max_retry, min_check, enable, hash. Returns 0, or -1 at the first pair that
// cannot be set, recording 0x2A00; the pairs set before it stay in the hash. The hash
// handle may be replaced. Neither argument is checked.
extern "C" int ZANTOPerfEventConfToHash(ZTLIBSZHASH** hash,
                                        const ZANTOPERFEVENT_CONF_SETTING* setting) {
    return zpe::guardExportedCall(__func__, -1, [hash, setting] {
        char name[zpe::conf::kSectionNameSize] = {};
        zpe::conf::formatRuleSectionName(*setting, name);
        zpe::conf::RecordTexts texts;
        zpe::conf::copyRecordTexts(*setting, texts);
        if (!setPair(hash, "name", name, __LINE__) ||
            !setPair(hash, "service", texts.service, __LINE__)) {
            return -1;
        }

        struct {
            const char* key;
            int value;
        } const numbers[] = {
            {"type", setting->type},
            {"resource", setting->resource},
            {"level", setting->level},
            {"threshold", setting->threshold},
            {"max_retry", setting->max_retry},
            {"min_check", setting->min_check},
            {"enable", setting->enable != 0 ? 1 : 0},
        };
        for (const auto& number : numbers) {
            char text[64];
            snprintf(text, sizeof(text), "%d", number.value);
            if (!setPair(hash, number.key, text, __LINE__)) {
                return -1;
            }
        }

        // The bounded copy has cut the hash text to 63 characters.
        return setPair(hash, "hash", texts.hash, __LINE__) ? 0 : -1;
    });
}
