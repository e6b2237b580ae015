// A header of the monitor.
#include <zantoplatform/ztlib.h>
#include <zantoplatform/ztlib_public.h>
