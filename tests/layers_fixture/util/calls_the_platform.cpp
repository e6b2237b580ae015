#include <zantoclient/resource_monitor.h>
#include <zantoutil/log.h>
