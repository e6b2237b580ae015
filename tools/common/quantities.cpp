/*
 * Describes how each measured value is exported: its metric name, help text, label, conversion and
 * display function. A lookup by type and resource yields one of the constant records, or null;
 * with that record the caller converts the value from the library's own unit to the base unit and
 * gets the label's value. The records live as long as the program, so the returned pointers stay
 * valid and are not to be freed. The conversion factors rely on the units that unitOf() reports,
 * so the two must change together.
 */
#include "quantities.h"

#include <zantoperfevent/ValueGetter.h>

#include "objects.h"

namespace zpe::cli {

namespace {

using namespace ZANTO_PERF_EVENT;

// Both factors are doubles, so large values are multiplied without integer overflow.
constexpr double kMebi = 1024.0 * 1024.0;
constexpr double kKilo = 1000.0;

// A null label name means that the metric has no object to tell apart. The 0 selects division by
// the 100 after it, which turns 80 percent into 0.8. Dividing rounds once, whereas 0.01 is itself
// inexact in binary and multiplying by it would round twice.
const Quantity kSystemCpu = {"zantoperfevent_system_cpu_usage_ratio",
                             "Share of all processors in use, 0 to 1.",
                             nullptr,
                             nullptr,
                             0,
                             100,
                             "humanizePercentage"};
// The factor 1.0 leaves the load as it is. It cannot be 0, since toBaseUnit() would then divide by
// the 0 that follows.
const Quantity kSystemLoad1 = {"zantoperfevent_system_load1",
                               "One-minute load average.",
                               nullptr,
                               nullptr,
                               1.0,
                               0,
                               "humanize"};
const Quantity kSystemLoad5 = {"zantoperfevent_system_load5",
                               "Five-minute load average.",
                               nullptr,
                               nullptr,
                               1.0,
                               0,
                               "humanize"};
const Quantity kSystemLoad15 = {"zantoperfevent_system_load15",
                                "Fifteen-minute load average.",
                                nullptr,
                                nullptr,
                                1.0,
                                0,
                                "humanize"};
const Quantity kSystemMemory = {"zantoperfevent_system_memory_usage_ratio",
                                "Share of the memory in use, 0 to 1.",
                                nullptr,
                                nullptr,
                                0,
                                100,
                                "humanizePercentage"};
// The label has a name but no fixed value, so objectLabelValue() fills it with the caller's
// object.
const Quantity kVolumeIo = {"zantoperfevent_volume_io_utilization_ratio",
                            "Share of time the volume's block device was busy, 0 to 1.",
                            "volume",
                            nullptr,
                            0,
                            100,
                            "humanizePercentage"};
// The library's value is in units of 1000 bytes, not 1024: 250 becomes 250000 bytes per second.
const Quantity kLunThroughput = {
    "zantoperfevent_lun_throughput_bytes_per_second",
    "The larger of the LUN's read and write throughput, in bytes per second.",
    "lun",
    nullptr,
    kKilo,
    0,
    "humanize"};
// Milliseconds are divided by 1000, so 20 becomes 0.02; humanizeDuration expects seconds.
const Quantity kLunLatency = {"zantoperfevent_lun_latency_seconds",
                              "The larger of the LUN's mean read and write latency, in seconds.",
                              "lun",
                              nullptr,
                              0,
                              1000,
                              "humanizeDuration"};
const Quantity kServiceCpu = {"zantoperfevent_service_cpu_usage_ratio",
                              "Share of all processors that the service's groups used, 0 to 1.",
                              "service",
                              nullptr,
                              0,
                              100,
                              "humanizePercentage"};
// The value arrives in MiB: 512 becomes 536870912 bytes. humanize1024 keeps the display in binary
// steps to match.
const Quantity kServiceMemory = {"zantoperfevent_service_memory_bytes",
                                 "Resident memory of the service's groups, in bytes.",
                                 "service",
                                 nullptr,
                                 kMebi,
                                 0,
                                 "humanize1024"};
// Unlike the LUN throughput, this rate is counted in MiB: 2 becomes 2097152 bytes per second.
const Quantity kServiceDiskIo = {
    "zantoperfevent_service_disk_io_bytes_per_second",
    "The larger of the service's storage read and write rates, in bytes per second.",
    "service",
    nullptr,
    kMebi,
    0,
    "humanize1024"};
// This record and the next share one metric name and differ only in the label's value. Their help
// texts must stay equal, because a metric has a single help text in the Prometheus exposition.
const Quantity kRootUsage = {"zantoperfevent_filesystem_usage_ratio",
                             "Used share of the file system, 0 to 1.",
                             "mountpoint",
                             "/",
                             0,
                             100,
                             "humanizePercentage"};
const Quantity kTmpUsage = {"zantoperfevent_filesystem_usage_ratio",
                            "Used share of the file system, 0 to 1.",
                            "mountpoint",
                            "/tmp",
                            0,
                            100,
                            "humanizePercentage"};
// A plain count without a label: 3 files are exported as 3.
const Quantity kCrashDumps = {"zantoperfevent_crash_dump_files",
                              "Crash-dump files on the system and the volumes.",
                              nullptr,
                              nullptr,
                              1.0,
                              0,
                              "humanize"};

}  // namespace

// Returns null for an unknown type, for a resource that its kind does not measure and for one
// without a record, so callers must test the result before using it.
const Quantity* quantityOf(int type, int resource) {
    const KindInfo* kind = kindOfType(type);
    // The null test has to come first, since measures() is given the dereferenced kind.
    if (kind == nullptr || !measures(*kind, resource)) {
        return nullptr;
    }
    switch (kind->kind) {
        case ObjectKind::System:
            switch (resource) {
                case ZANTOPERFEVENT_RESOURCE_CPU:
                    return &kSystemCpu;
                case ZANTOPERFEVENT_RESOURCE_LOAD_1MIN:
                    return &kSystemLoad1;
                case ZANTOPERFEVENT_RESOURCE_LOAD_5MIN:
                    return &kSystemLoad5;
                case ZANTOPERFEVENT_RESOURCE_LOAD_15MIN:
                    return &kSystemLoad15;
                case ZANTOPERFEVENT_RESOURCE_MEMORY:
                    return &kSystemMemory;
                default:
                    return nullptr;
            }
        case ObjectKind::Volume:
            return &kVolumeIo;  // whatever the resource, a volume measures its utilisation
        case ObjectKind::Lun:
            // Whatever measures() accepts for a LUN besides the first pair is reported as latency,
            // so a further LUN resource would need its own case here.
            return resource == ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR ? &kLunThroughput
                                                                      : &kLunLatency;
        case ObjectKind::Service:
            switch (resource) {
                case ZANTOPERFEVENT_RESOURCE_CPU:
                    return &kServiceCpu;
                case ZANTOPERFEVENT_RESOURCE_MEMORY:
                    return &kServiceMemory;
                case ZANTOPERFEVENT_RESOURCE_DISK_IO:
                    return &kServiceDiskIo;
                default:
                    return nullptr;
            }
        case ObjectKind::Internal:
            switch (resource) {
                case ZANTOPERFEVENT_RESOURCE_ROOT_USAGE:
                    return &kRootUsage;
                case ZANTOPERFEVENT_RESOURCE_TMP_USAGE:
                    return &kTmpUsage;
                case ZANTOPERFEVENT_RESOURCE_CRASH_DUMP:
                    return &kCrashDumps;
                default:
                    return nullptr;
            }
    }
    // Reached only if the kind is none of the enumerators above; without a default, a compiler can
    // warn about an enumerator that has no case.
    return nullptr;
}

// Each record above sets exactly one of the two factors and leaves the other 0. A missing value
// has to be caught before this call: -1.0 percent would become -0.01, which isNoValue() no longer
// recognises.
double toBaseUnit(const Quantity& quantity, double ownValue) {
    return quantity.toBase != 0 ? ownValue * quantity.toBase : ownValue / quantity.fromBase;
}

// A fixed object takes precedence over the caller's: the record for /tmp is labelled "/tmp"
// whatever `object` holds.
std::string objectLabelValue(const Quantity& quantity, const std::string& object) {
    return quantity.fixedObject != nullptr ? quantity.fixedObject : object;
}

}  // namespace zpe::cli
