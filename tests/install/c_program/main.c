/* A program of a library user, built against the installed library with pkg-config. */
#include <stdio.h>

#include <zantoperfevent/zantoperfevent.h>

int main(void) {
    const int existed = ZANTOPerfEventIsConfExisted("1_install_check_0_0");
    printf("ZANTOPerfEventIsConfExisted: %d\n", existed);
    /* A kind of object that does not exist has no value, and the output stays as it was. */
    double value = 1.5;
    const int measured = ZANTOPerfEventValueGet(99, NULL, ZANTOPERFEVENT_RESOURCE_CPU, &value);
    printf("ZANTOPerfEventValueGet: %d\n", measured);
    return (existed == 0 || existed == 1) && measured == -1 && value == 1.5 ? 0 : 1;
}
