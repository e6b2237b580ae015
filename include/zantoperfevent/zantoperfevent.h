#ifndef ZANTOPERFEVENT_ZANTOPERFEVENT_H
#define ZANTOPERFEVENT_ZANTOPERFEVENT_H

/* Everything libzantoperfevent exports. C callers get the rule store, the rule-reached
 * state, the display names and measured values; C++ callers also get the value getters,
 * the samplers and the service-group configuration. */

#include <zantoperfevent/conf.h>
#include <zantoperfevent/rule_reached.h>
#include <zantoperfevent/service_display_name.h>
#include <zantoperfevent/value_get.h>

#ifdef __cplusplus
#include <zantoperfevent/Cgroup.h>
#include <zantoperfevent/GConfig.h>
#include <zantoperfevent/Process.h>
#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/ValueGetterLun.h>
#include <zantoperfevent/ValueGetterQorInternal.h>
#include <zantoperfevent/ValueGetterService.h>
#include <zantoperfevent/ValueGetterSystem.h>
#include <zantoperfevent/ValueGetterVolume.h>
#endif

#endif /* ZANTOPERFEVENT_ZANTOPERFEVENT_H */
