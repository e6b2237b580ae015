/* A program of a library user, built against the installed library with pkg-config: the
 * rule store's C calls, and the core library's error code of a failed call. */
#include <stdio.h>

#include <zantoperfevent/zantoperfevent.h>
#include <zantoplatform/ztlib_public.h>

int main(void) {
    const int existed = ZANTOPerfEventIsConfExisted("1_install_check_0_0");
    printf("ZANTOPerfEventIsConfExisted: %d\n", existed);
    if (existed != 0) {
        return existed == 1 ? 0 : 1;
    }
    /* A null name: the call fails and records why. */
    ZANTOPERFEVENT_CONF_SETTING* setting = ZANTOPerfEventConfGet(NULL);
    const int code = ZTLIBCErrGet();
    printf("ZANTOPerfEventConfGet(NULL): %s, ZTLIBCErrGet: 0x%04X\n", setting ? "a rule" : "null",
           code);
    return setting == NULL && code == ZTLIB_ERR_BAD_PARAMETER ? 0 : 1;
}
