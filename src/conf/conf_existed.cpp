#include <zantoperfevent/conf.h>

#include <zantoutil/exported_call.h>

#include "conf/conf_set_intent.h"
#include "conf/conf_store.h"

// Returns 1 when a rule is stored under section name `name` (or is being set to it, its
// old rule gone already), else 0: also when the rules cannot be read, and for a null name
// (0x0D00 recorded). Fetches the one section through the core library's name index.
extern "C" int ZANTOPerfEventIsConfExisted(const char* name) {
    return zpe::guardExportedCall(__func__, 0, [name] {
        if (name == nullptr) {
            ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
            return 0;
        }
        ZANTOPERFEVENT_CONF_SETTING record;
        return zpe::conf::readVisibleRule(name, record) == 1 ? 1 : 0;
    });
}
