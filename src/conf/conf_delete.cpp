#include <zantoperfevent/conf.h>

#include <zantoutil/exported_call.h>

#include "conf/conf_set_intent.h"
#include "conf/conf_store.h"

int zpe::conf::deleteRuleLocked(const char* name) {
    SzHashOwner pairs(nullptr);
    const int stored = findStoredSection(kRuleFile, name, pairs);
    if (stored == 0) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_SECTION_NOT_FOUND);
        return -1;
    }
    if (stored < 0) {
        ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
        return -1;
    }
    if (ZTLIBCFileRemoveSection(kRuleFile, name) < 0) {
        ZPE_LOG_ERR("ZTLIBCFileRemoveSection failed.");
        return -1;
    }
    return 0;
}

// Deletes the rule stored under section name `name`. Returns 0, or -1: 0x0D00 for a null
// name, 0x2200 when there is no such rule, a log line when the section cannot be removed,
// the store lock cannot be taken, or a set left unfinished cannot be completed first.
extern "C" int ZANTOPerfEventConfDelete(const char* name) {
    return zpe::guardExportedCall(__func__, -1, [name] {
        if (name == nullptr) {
            ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        const zpe::conf::StoreLock lock(ZPE_LOG_SOURCE, __LINE__);
        if (!lock.held() || zpe::conf::completeSetLocked(ZPE_LOG_SOURCE, __LINE__) != 0) {
            return -1;
        }
        return zpe::conf::deleteRuleLocked(name);
    });
}
