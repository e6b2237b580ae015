#include <zantoperfevent/conf.h>
#include <zantoplatform/ztlib.h>
