#ifndef ZANTOPERFEVENT_VALUE_GETTER_H
#define ZANTOPERFEVENT_VALUE_GETTER_H

#include <string>

#include <zantoperfevent/export.h>

namespace ZANTO_PERF_EVENT {

// The measured resources; a rule's `resource` field holds one of them.
enum ZANTOPERFEVENT_RESOURCE_TYPE : int {
    ZANTOPERFEVENT_RESOURCE_CPU = 0,
    ZANTOPERFEVENT_RESOURCE_LOAD_1MIN = 1,
    ZANTOPERFEVENT_RESOURCE_LOAD_5MIN = 2,
    ZANTOPERFEVENT_RESOURCE_LOAD_15MIN = 3,
    ZANTOPERFEVENT_RESOURCE_MEMORY = 4,
    ZANTOPERFEVENT_RESOURCE_DISK_IO = 5,
    ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR = 6,
    ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR = 7,
    ZANTOPERFEVENT_RESOURCE_ROOT_USAGE = 8,
    ZANTOPERFEVENT_RESOURCE_TMP_USAGE = 9,
    ZANTOPERFEVENT_RESOURCE_CRASH_DUMP = 10,
};
static_assert(sizeof(ZANTOPERFEVENT_RESOURCE_TYPE) == 4, "the resource type is 32 bits");

// A getter measures one resource of one watched object, afresh at each GetValue.
// GetValue returns -1.0 when there is no value; callers must not read it as a measurement.
//
// Ownership: the caller owns a getter and may delete it through a ValueGetter* (the
// destructor is virtual). A getter copies its name and keeps no pointer of the caller's;
// GetHash returns a copy.
//
// Threads: one getter object is used by one thread at a time; different getters may
// measure on different threads at once (the LUN getters share one snapshot, guarded, see
// ValueGetterLun.h). GetValue blocks for as long as its measurement takes: about 3 s for a
// service's CPU and disk I/O, until the resource-monitoring service replies (a few seconds
// at most) for the system and volume getters, and not at all for the others.
class ZPE_EXPORT ValueGetter {
  public:
    ValueGetter(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type);
    virtual ~ValueGetter();

    virtual double GetValue() = 0;
    // A text that identifies the state last measured; empty unless a getter overrides it.
    virtual std::string GetHash();

    std::string _name;
    ZANTOPERFEVENT_RESOURCE_TYPE _type;
};

}  // namespace ZANTO_PERF_EVENT

#endif  // ZANTOPERFEVENT_VALUE_GETTER_H
