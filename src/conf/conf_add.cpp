#include <zantoperfevent/conf.h>

#include <zantoutil/exported_call.h>

#include "conf/conf_set_intent.h"
#include "conf/conf_store.h"

using zpe::kRuleFile;

int zpe::conf::addRuleLocked(const ZANTOPERFEVENT_CONF_SETTING& setting) {
    char name[kSectionNameSize] = {};
    formatRuleSectionName(setting, name);
    SzHashOwner pairs(ZTLIBCSzHashAlloc(kHashInitialSize));
    if (pairs.get() == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (ZANTOPerfEventConfToHash(zpe::outPtr(pairs), &setting) != 0) {
        ZPE_LOG_ERR("ZANTOPerfEventConfToHash failed");
        ZPE_CONF_ERR_SET(ZTLIB_ERR_HASH_SET);
        return -1;
    }
    // The core library refuses a name, key or value that holds a line break (or a name
    // with ']'), so no text of the record can inject a section or a key into the file. It
    // also refuses a name that the file holds already, with 0x2300: that check runs under
    // its change lock on the very text that it extends, and finds the one name without
    // building every section.
    return ZTLIBCFileAddSection(kRuleFile, name, pairs.get(), kLineFormat) < 0 ? -1 : 0;
}

// Adds the rule under the section name of its identity fields (its `name` field is not
// used). Returns 0, or -1: 0x0D00 for a null record, 0x2300 when the rule exists, 0x0200
// when the hash cannot be allocated, 0x2A00 with a log line when it cannot be filled, the
// core library's own code when the section cannot be added or the store lock cannot be
// taken (logged), or when a set left unfinished cannot be completed first (logged). The
// check and the change run under the store lock, so that adds from several processes
// neither lose a rule nor store one twice.
extern "C" int ZANTOPerfEventConfAdd(const ZANTOPERFEVENT_CONF_SETTING* setting) {
    return zpe::guardExportedCall(__func__, -1, [setting] {
        if (setting == nullptr) {
            ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        const zpe::conf::StoreLock lock(ZPE_LOG_SOURCE, __LINE__);
        if (!lock.held() || zpe::conf::completeSetLocked(ZPE_LOG_SOURCE, __LINE__) != 0) {
            return -1;
        }
        return zpe::conf::addRuleLocked(*setting);
    });
}
