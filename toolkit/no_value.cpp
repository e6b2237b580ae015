/*
 * Explains why a measurement has no value, both before it is tried and after it failed.
 * findReasonNotToMeasure handles what can be known in advance; findNoValueReason repeats that
 * check and then sends each kind to its own diagnosis. The diagnoses probe the system afresh
 * instead of inspecting the failed getter, so they describe the state at the time of asking. Each
 * result pairs a cause, which code can test, with a sentence for people.
 */
#include "no_value.h"

#include "kinds.h"
#include "text.h"

#include <zantoclient/platform_owners.h>
#include <zantoclient/resource_monitor.h>
#include <zantoperfevent/ValueGetterVolume.h>
#include <zantoplatform/iscsi.h>
#include <zantoplatform/ztlib.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zpe::tools {

namespace {

using namespace ZANTO_PERF_EVENT;

// One "curr" exchange with the resource-monitoring service, as the getters hold it; false
// when the service did not answer.
bool askResourceMonitor(Json::Value& ret_reply) {
    const FiguresExchange exchange = exchangeCurrentFigures(ret_reply);
    // Both are needed: a request that was sent but got no reply counts as no answer too.
    return exchange.sent && exchange.replied;
}

// Shared by the system and volume diagnoses. measureValue looks for this cause to mark its
// ServiceWatch, so another cause here would make every measurement of a round wait for itself.
NoValueReason serviceDown() {
    return {NoValueCause::ServiceDown,
            std::string("the resource-monitoring service does not answer at ") +
                kResourceMonitorSocket + " (start it with " + kResourceMonitorStart + ")"};
}

NoValueReason systemReason(const PairFacts& pair, bool serviceSilent) {
    Json::Value reply;
    // The order matters: with serviceSilent set, the exchange and its timeout are skipped. If the
    // service does answer, its reply is not searched; the figure is named as missing because the
    // getter found no value in spite of a working service.
    if (serviceSilent || !askResourceMonitor(reply)) {
        return serviceDown();
    }
    return {NoValueCause::FigureMissing,
            std::string("the resource-monitoring service's reply lacked ") + pair.daemonFigure};
}

NoValueReason volumeReason(const PairFacts& pair, const std::string& name, bool serviceSilent) {
    // The getter maps the volume to its block device as it is built, as the measurement's
    // own getter did.
    const ValueGetterVolume getter(name, ZANTOPERFEVENT_RESOURCE_DISK_IO);
    // Checked before the service is asked, so an unmounted volume is named as the cause even when
    // the service is silent as well.
    if (getter._device.empty()) {
        return volumeWithoutBlockDevice(name);
    }
    Json::Value reply;
    if (serviceSilent || !askResourceMonitor(reply)) {
        return serviceDown();
    }
    return {NoValueCause::FigureMissing,
            std::string("the resource-monitoring service's reply lacked ") + pair.daemonFigure +
                " " + getter._device + " (the device of volume " + name + ")"};
}

// Tells three cases apart: no statistics at all, statistics that list the LUN but gave no value,
// and statistics without that LUN.
NoValueReason lunReason(const std::string& name) {
    int count = 0;
    // Successful calls need not reset errno, so it is cleared here; a nonzero value afterwards
    // then comes from the call below and not from earlier work.
    errno = 0;
    const zpe::Owned<ZANTO_ISCSITOP_INFO, std::free> records(GetZantoiscsitopInfoStructs(&count));
    if (!records) {
        // Saved at once, because building the message allocates memory and could change errno.
        const int err = errno;
        return {NoValueCause::NoIscsiStatistics,
                std::string("no iSCSI statistics at ") + kIscsiStatisticsPath +
                    (err != 0 ? std::string(" (") + zpe::errnoText(err).text + ")" : "")};
    }
    for (int i = 0; i < count; ++i) {
        // The size bound stops the comparison at the end of the record's name field, even if a
        // name fills it without a terminator.
        if (std::strncmp(records.get()[i].szLunName, name.c_str(),
                         sizeof(records.get()[i].szLunName)) == 0) {
            return {NoValueCause::MeasurementFailed,
                    "the iSCSI statistics of LUN " + name + " could not be read"};
        }
    }
    return {NoValueCause::UnknownLun, std::string("the iSCSI statistics at ") +
                                          kIscsiStatisticsPath + " have no LUN named " + name};
}

// Where a control group of the service may lie: the version-1 hierarchies that the sampler
// reads, and the unified hierarchy, mounted at /sys/fs/cgroup or below it.
const char* const kCgroupRoots[] = {"/sys/fs/cgroup/cpuacct/", "/sys/fs/cgroup/memory/",
                                    "/sys/fs/cgroup/", "/sys/fs/cgroup/unified/"};

// Takes a copy because leading slashes are removed: the roots already end in one, so "/a" is
// looked up as "/sys/fs/cgroup/memory/a" and so on. One directory under any root is enough, since
// a group need not exist in every hierarchy.
bool cgroupExists(std::string group) {
    while (!group.empty() && group.front() == '/') {
        group.erase(0, 1);
    }
    for (const char* root : kCgroupRoots) {
        struct stat status {};
        if (stat((root + group).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return true;
        }
    }
    return false;
}

// A service's getter reads a group that does not exist as an empty one, 0.0: the reason not
// to measure a service none of whose groups exists.
bool findMissingControlGroups(const std::string& name, const ZTLIBSZLIST& cgroups,
                              NoValueReason& ret_reason) {
    std::string groups;
    for (int i = 0; i < cgroups.nItem; ++i) {
        const char* group = ZTLIBCSzListGet(&cgroups, i);
        if (group == nullptr) {
            continue;
        }
        if (cgroupExists(group)) {
            // One existing group makes the service measurable. ret_reason stays untouched, and the
            // names gathered so far are dropped.
            return false;
        }
        groups += (groups.empty() ? "" : ", ") + std::string(group);
    }
    ret_reason = {NoValueCause::ControlGroupMissing,
                  "the control groups of service " + name + " (" + groups +
                      ") do not exist under /sys/fs/cgroup: is the service running?"};
    return true;
}

}  // namespace

// These strings become the "reason" member of the JSON records, so renaming one changes the
// output. The switch has no default, which lets a compiler warn about a cause without a name; the
// return after it covers values outside the enumeration.
const char* causeName(NoValueCause cause) {
    switch (cause) {
        case NoValueCause::NotMeasured:
            return "not_measured";
        case NoValueCause::ServiceDown:
            return "service_down";
        case NoValueCause::FigureMissing:
            return "figure_missing";
        case NoValueCause::NoBlockDevice:
            return "no_block_device";
        case NoValueCause::NoIscsiStatistics:
            return "no_iscsi_statistics";
        case NoValueCause::UnknownLun:
            return "unknown_lun";
        case NoValueCause::UnknownService:
            return "unknown_service";
        case NoValueCause::NoControlGroup:
            return "no_control_group";
        case NoValueCause::ControlGroupMissing:
            return "control_group_missing";
        case NoValueCause::MeasurementFailed:
            return "measurement_failed";
    }
    return "measurement_failed";
}

// Returns true when there is a reason, that is, when the caller must not measure. The checks run
// from cheap to costly: the table, then the name, then for services the configuration and the file
// system.
bool findReasonNotToMeasure(const KindInfo& kind, const std::string& name, int resource,
                            NoValueReason& ret_reason) {
    if (!measures(kind, resource)) {
        ret_reason = {NoValueCause::NotMeasured, std::string("kind ") + kind.name +
                                                     " does not measure " + resourceName(resource) +
                                                     " (" + kind.name + ": " + resourceList(kind) +
                                                     ")"};
        return true;
    }
    if (kind.needsName && name.empty()) {
        ret_reason = {NoValueCause::NotMeasured,
                      std::string("kind ") + kind.name + " needs the object's name"};
        return true;
    }
    // The other kinds have no check in advance; their faults show up when the getter runs.
    if (kind.kind != ObjectKind::Service) {
        return false;
    }
    zpe::SzListOwner cgroups(ZTLIBCSzListAlloc(16));
    if (!cgroups) {
        ret_reason = {NoValueCause::MeasurementFailed, "out of memory"};
        return true;
    }
    const int found =
        ZTLIBServicecfgInfoGet(name.c_str(), ZTLIB_SERVICECFG_ENTRY_CGROUPS, zpe::outPtr(cgroups));
    // Read straight after the lookup, before another library call can replace the code. It matters
    // only when found is negative.
    const int code = ZTLIBCErrGet();
    // Groups are configured, but the service may be stopped, so their existence decides. A getter
    // would report a missing group as 0.0, which looks like an idle service.
    if (found > 0) {
        return findMissingControlGroups(name, *cgroups, ret_reason);
    }
    // The lookup succeeded with an empty list, so the service is known but has nothing to measure.
    // Negative results are split below into an unknown name and other failures.
    if (found == 0) {
        ret_reason = {NoValueCause::NoControlGroup,
                      "the configuration of service " + name + " names no control group"};
    } else if (code == ZTLIB_ERR_SERVICE_NOT_FOUND || code == ZTLIB_ERR_BAD_PARAMETER) {
        ret_reason = {NoValueCause::UnknownService,
                      "service " + name + " is unknown to the service configuration"};
    } else {
        ret_reason = {NoValueCause::MeasurementFailed,
                      "the configuration of service " + name + " could not be read"};
    }
    return true;
}

// Called by measureValue as well as volumeReason, so both paths report the same cause and wording.
NoValueReason volumeWithoutBlockDevice(const std::string& name) {
    return {NoValueCause::NoBlockDevice, "volume " + name + " is not mounted from a block device"};
}

NoValueReason findNoValueReason(const KindInfo& kind, const std::string& name, int resource,
                                bool serviceSilent) {
    NoValueReason reason;
    // Repeated although measureValue has already passed it, because things can change in between:
    // a service that stopped during its measurement is now reported with missing control groups.
    if (findReasonNotToMeasure(kind, name, resource, reason)) {
        return reason;
    }
    // findReasonNotToMeasure has made sure that the kind measures the resource.
    const PairFacts& pair = *findPairFacts(kind.kind, resource);
    switch (kind.kind) {
        case ObjectKind::System:
            return systemReason(pair, serviceSilent);
        case ObjectKind::Volume:
            return volumeReason(pair, name, serviceSilent);
        case ObjectKind::Lun:
            return lunReason(name);
        case ObjectKind::Internal:
            // The table's text is used as it stands, which is why every Internal row carries one.
            return {NoValueCause::MeasurementFailed, pair.failure};
        case ObjectKind::Service:
            // For a service the check above has already covered the configuration and the groups,
            // so only the general sentence below is left.
            break;
    }
    return {NoValueCause::MeasurementFailed, "the measurement of service " + name + " failed"};
}

}  // namespace zpe::tools
