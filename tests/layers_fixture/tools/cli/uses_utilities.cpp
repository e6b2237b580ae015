#include <zantoperfevent/conf.h>
#include <zantoutil/log.h>
