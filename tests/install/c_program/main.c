/* A program of a library user, built against the installed library with pkg-config. */
#include <stdio.h>

#include <zantoperfevent/zantoperfevent.h>

int main(void) {
    const int existed = ZANTOPerfEventIsConfExisted("1_install_check_0_0");
    printf("ZANTOPerfEventIsConfExisted: %d\n", existed);
    return existed == 0 || existed == 1 ? 0 : 1;
}
