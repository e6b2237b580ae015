#include <zantoperfevent/conf.h>

#include "conf/conf_store.h"

int zpe::conf::deleteRuleLocked(const char* name) {
    if (ZANTOPerfEventIsConfExisted(name) == 0) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_SECTION_NOT_FOUND);
        return -1;
    }
    if (ZTLIBCFileRemoveSection(kConfPath, name) < 0) {
        ZPE_LOG_ERR("ZTLIBCFileRemoveSection failed.");
        return -1;
    }
    return 0;
}

// Deletes the rule stored under section name `name`. Returns 0, or -1: 0x0D00 for a null
// name, 0x2200 when there is no such rule, a log line when the section cannot be removed
// or the store lock cannot be taken.
extern "C" int ZANTOPerfEventConfDelete(const char* name) {
    if (name == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const zpe::conf::StoreLock lock(ZPE_LOG_SOURCE, __LINE__);
    return lock.held() ? zpe::conf::deleteRuleLocked(name) : -1;
}
