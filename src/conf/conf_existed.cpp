#include <zantoperfevent/conf.h>

#include "conf/conf_store.h"

// Returns 1 when a rule is stored under section name `name`, else 0: also when the rules
// cannot be read, and for a null name (0x0D00 recorded).
extern "C" int ZANTOPerfEventIsConfExisted(const char* name) {
    if (name == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    const zpe::conf::ConfList list(ZANTOPerfEventConfListGet(name));
    return list != nullptr && list->setting != nullptr ? 1 : 0;
}
