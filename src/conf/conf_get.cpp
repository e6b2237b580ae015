#include <zantoperfevent/conf.h>

#include <cstdlib>
#include <cstring>

#include <zantoutil/exported_call.h>

#include "conf/conf_set_intent.h"
#include "conf/conf_store.h"

// Returns a heap copy of the rule stored under section name `name` (the first of them, in
// a hand-edited file that holds several; the new rule of a set in flight whose old rule is
// gone already), or null: 0x0D00 for a null name, a log line when no such rule can be
// read (two when the file cannot be read), 0x0200 when the copy cannot be allocated. The
// caller frees it with ZANTOPerfEventConfFree. Fetches the one section through the core
// library's name index.
extern "C" ZANTOPERFEVENT_CONF_SETTING* ZANTOPerfEventConfGet(const char* name) {
    ZANTOPERFEVENT_CONF_SETTING* const failed = nullptr;
    return zpe::guardExportedCall(__func__, failed, [name]() -> ZANTOPERFEVENT_CONF_SETTING* {
        if (name == nullptr) {
            ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
            return nullptr;
        }
        ZANTOPERFEVENT_CONF_SETTING record;
        const int found = zpe::conf::readVisibleRule(name, record);
        if (found < 0) {
            ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
        }
        if (found != 1) {
            ZPE_LOG_ERR("Can not get the conf of section name [%s].", name);
            return nullptr;
        }
        auto* copy =
            static_cast<ZANTOPERFEVENT_CONF_SETTING*>(malloc(sizeof(ZANTOPERFEVENT_CONF_SETTING)));
        if (copy == nullptr) {
            ZPE_CONF_ERR_SET(ZTLIB_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        memcpy(copy, &record, sizeof(*copy));
        return copy;
    });
}

// Frees one record. A null record is ignored.
extern "C" void ZANTOPerfEventConfFree(ZANTOPERFEVENT_CONF_SETTING* setting) {
    free(setting);
}
