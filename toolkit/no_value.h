#ifndef ZPE_TOOLS_NO_VALUE_H
#define ZPE_TOOLS_NO_VALUE_H

// Why there is no value: the getters answer -1.0 for every missing measurement, so the
// reason is found afterwards by checking each possible cause of the kind of object, in the
// order in which they would hide one another (a volume without a block device is never
// found in the service's reply, whether or not the service answers).

#include <string>

#include "objects.h"

namespace zpe::tools {

enum class NoValueCause {
    NotMeasured,          // the kind does not measure that resource
    ServiceDown,          // the resource-monitoring service does not answer at its socket
    FigureMissing,        // the service's reply lacked the figure
    NoBlockDevice,        // the volume is not mounted from a block device
    NoIscsiStatistics,    // there are no iSCSI statistics at their path
    UnknownLun,           // the iSCSI statistics have no record of the LUN
    UnknownService,       // the service is unknown to the service configuration
    NoControlGroup,       // the service's configuration names no control group
    ControlGroupMissing,  // none of the control groups that it names exists
    MeasurementFailed,    // the getter found no figure for another reason (see the log)
};

struct NoValueReason {
    NoValueCause cause = NoValueCause::MeasurementFailed;
    std::string text;  // a sentence that names the cause and, where there is one, the fix
};

// A stable name of the cause, for scripts and metric labels: "not_measured",
// "service_down", "figure_missing", "no_block_device", "no_iscsi_statistics",
// "unknown_lun", "unknown_service", "no_control_group", "control_group_missing",
// "measurement_failed".
const char* causeName(NoValueCause cause);

inline constexpr const char* kResourceMonitorSocket = "/run/zanto/resource_monitor.sock";
inline constexpr const char* kResourceMonitorStart =
    "'systemctl start zanto-resmond' or 'zanto-resmond'";
inline constexpr const char* kIscsiStatisticsPath = "/var/lib/zanto/iscsi/iscsitop.stats";

// The reason why `resource` of the object `name` of `kind` must not be measured at all,
// found without measuring: a resource the kind does not measure, a service that the
// service configuration does not know, gives no control group, or gives only control
// groups that exist under no hierarchy of /sys/fs/cgroup (its getter would read 0.0,
// which is no measurement). False when nothing stands in the way.
bool findReasonNotToMeasure(const KindInfo& kind, const std::string& name, int resource,
                            NoValueReason& ret_reason);

// The reason why a measurement of `resource` of `name` of `kind` gave no value, found by
// checking the causes now. Asks the resource-monitoring service once for the system and
// volume kinds, unless `serviceSilent` says that it was found not to answer already; reads
// the iSCSI statistics for a LUN.
NoValueReason findNoValueReason(const KindInfo& kind, const std::string& name, int resource,
                                bool serviceSilent = false);

// The reason of a volume that its getter could not map to a block device.
NoValueReason volumeWithoutBlockDevice(const std::string& name);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_NO_VALUE_H
