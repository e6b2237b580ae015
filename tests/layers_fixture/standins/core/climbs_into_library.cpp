#include <zantoplatform/ztlib.h>

#include "conf/conf_store.h"
