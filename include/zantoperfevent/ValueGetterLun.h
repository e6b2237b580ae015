#ifndef ZANTOPERFEVENT_VALUE_GETTER_LUN_H
#define ZANTOPERFEVENT_VALUE_GETTER_LUN_H

#include <string>

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/export.h>

namespace ZANTO_PERF_EVENT {

// Measures a statistic of one iSCSI LUN, `_name` being the LUN's name as the iSCSI
// statistics library gives it.
//
// All LUN getters of a process answer from one snapshot of the library's records, renewed
// when it is more than a second old, so that evaluating many LUNs costs about one library
// call a second. The snapshot is guarded by a process-wide mutex, held for the whole of
// GetValue, so LUN getters may run on any threads at once (one after the other); one
// getter object, like every getter, is used by one thread at a time.
class ZPE_EXPORT ValueGetterLun : public ValueGetter {
  public:
    ValueGetterLun(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type);
    ~ValueGetterLun() override;

    // Resource 7: the larger of the LUN's read and write throughput, in thousands of bytes
    // a second; resource 6: the larger of its read and write latency, in milliseconds.
    // Any other resource gives -1.0 once the record is found. A LUN that no record names
    // gives -1.0; a failing library call logs "Get zantoiscsitop info fail." and gives
    // -1.0. Each successful lookup copies the record's target into `_lunText`.
    double GetValue() override;

    std::string _lunText;
};

}  // namespace ZANTO_PERF_EVENT

#endif  // ZANTOPERFEVENT_VALUE_GETTER_LUN_H
