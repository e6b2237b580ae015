/* The resources' numbers, checked as the compiler builds the tests: compiled as C against
 * value_get.h and as C++ (resource_numbers_check.cpp) against ValueGetter.h, the two
 * enumerations must give every resource the number that a rule's `resource` field holds
 * for it. A change of one header alone fails the build. */

#ifdef __cplusplus
#include <zantoperfevent/ValueGetter.h>
#define ZPE_RESOURCE(name) ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_##name
#define ZPE_STATIC_ASSERT static_assert
#else
#include <zantoperfevent/value_get.h>
#define ZPE_RESOURCE(name) ZANTOPERFEVENT_RESOURCE_##name
#define ZPE_STATIC_ASSERT _Static_assert
#endif

#define ZPE_RESOURCE_IS(name, number) \
    ZPE_STATIC_ASSERT(ZPE_RESOURCE(name) == (number), "resource " #name " is " #number)

ZPE_RESOURCE_IS(CPU, 0);
ZPE_RESOURCE_IS(LOAD_1MIN, 1);
ZPE_RESOURCE_IS(LOAD_5MIN, 2);
ZPE_RESOURCE_IS(LOAD_15MIN, 3);
ZPE_RESOURCE_IS(MEMORY, 4);
ZPE_RESOURCE_IS(DISK_IO, 5);
ZPE_RESOURCE_IS(LUN_SECOND_PAIR, 6);
ZPE_RESOURCE_IS(LUN_FIRST_PAIR, 7);
ZPE_RESOURCE_IS(ROOT_USAGE, 8);
ZPE_RESOURCE_IS(TMP_USAGE, 9);
ZPE_RESOURCE_IS(CRASH_DUMP, 10);
