#include <zantoutil/log.h>

#include "watcher.h"
