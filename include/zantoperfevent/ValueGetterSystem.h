#ifndef ZANTOPERFEVENT_VALUE_GETTER_SYSTEM_H
#define ZANTOPERFEVENT_VALUE_GETTER_SYSTEM_H

#include <string>

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/export.h>

namespace ZANTO_PERF_EVENT {

// System-wide CPU load, load averages and memory use, as the local resource-monitoring
// service reports them; `_name` is not used.
//
// GetValue asks the service for its current figures at every call and returns, by
// `_type`: 0 the user, system and other CPU load added up (percent); 1, 2, 3 the 1-, 5-
// and 15-minute load average; 4 the memory in use (percent). Any other resource gives
// -1.0, after the exchange all the same. -1.0 also when the exchange failed, the reply
// has no "data", or a figure it names is not a number; a missing figure reads as 0.
// Failures are logged under "ValueGetter".
// Ownership and threads: as for every getter (ValueGetter.h).
class ZPE_EXPORT ValueGetterSystem : public ValueGetter {
  public:
    ValueGetterSystem(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type);
    ~ValueGetterSystem() override;

    double GetValue() override;
};

}  // namespace ZANTO_PERF_EVENT

#endif  // ZANTOPERFEVENT_VALUE_GETTER_SYSTEM_H
