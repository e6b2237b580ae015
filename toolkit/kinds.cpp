/*
 * Holds the constant table of facts for each measured pair of object kind and resource, and two
 * ways to read it: the whole range for listing, or one row by lookup. Both hand out pointers into
 * the table itself, which lasts as long as the program, so callers own nothing and must not free
 * them. The kind is part of the key because one resource number can carry different facts: memory
 * is a percentage for the system but MiB for a service.
 */
#include "kinds.h"

#include <zantoperfevent/ValueGetter.h>

#include <iterator>

namespace zpe::tools {

namespace {

using namespace ZANTO_PERF_EVENT;

constexpr double kMebi = 1024.0 * 1024.0;
// Decimal on purpose, to undo the getter's division by 1000; 1024 would overstate a LUN's
// throughput by 2.4 percent.
constexpr double kKilo = 1000.0;

// The two numbers in a row's quantity lead from the getter's unit to the family's base unit, and
// one of them is 0 in each row. The first multiplies, as kMebi does for MiB to bytes; the second
// divides, so 42 percent becomes 0.42 and 250 ms becomes 0.25 s. Rows may share a family if a
// label separates them, as "/" and "/tmp" do. In new rows, System and Volume need a daemonFigure
// and Internal needs a failure text: no_value.cpp builds strings from these without a null check.
const PairFacts kPairFacts[] = {
    {ObjectKind::System,
     ZANTOPERFEVENT_RESOURCE_CPU,
     "cpu",
     Unit::Percent,
     {"zantoperfevent_system_cpu_usage_ratio", "Share of all processors in use, 0 to 1.", nullptr,
      nullptr, 0, 100, "humanizePercentage"},
     "System[0] user_load, system_load and other_load",
     nullptr},
    {ObjectKind::System,
     ZANTOPERFEVENT_RESOURCE_LOAD_1MIN,
     "load1",
     Unit::Load,
     {"zantoperfevent_system_load1", "One-minute load average.", nullptr, nullptr, 1.0, 0,
      "humanize"},
     "System[0] 1min_load",
     nullptr},
    {ObjectKind::System,
     ZANTOPERFEVENT_RESOURCE_LOAD_5MIN,
     "load5",
     Unit::Load,
     {"zantoperfevent_system_load5", "Five-minute load average.", nullptr, nullptr, 1.0, 0,
      "humanize"},
     "System[0] 5min_load",
     nullptr},
    {ObjectKind::System,
     ZANTOPERFEVENT_RESOURCE_LOAD_15MIN,
     "load15",
     Unit::Load,
     {"zantoperfevent_system_load15", "Fifteen-minute load average.", nullptr, nullptr, 1.0, 0,
      "humanize"},
     "System[0] 15min_load",
     nullptr},
    {ObjectKind::System,
     ZANTOPERFEVENT_RESOURCE_MEMORY,
     "memory",
     Unit::Percent,
     {"zantoperfevent_system_memory_usage_ratio", "Share of the memory in use, 0 to 1.", nullptr,
      nullptr, 0, 100, "humanizePercentage"},
     "Memory[0] real_usage",
     nullptr},
    // Whatever the resource, a volume measures the I/O utilisation of its block device.
    {ObjectKind::Volume,
     ZANTOPERFEVENT_RESOURCE_DISK_IO,
     "disk-io",
     Unit::Percent,
     {"zantoperfevent_volume_io_utilization_ratio",
      "Share of time the volume's block device was busy, 0 to 1.", "volume", nullptr, 0, 100,
      "humanizePercentage"},
     "SpaceIO",
     nullptr},
    // The statistics count bytes per second and microseconds; the getter divides both by
    // 1000.
    {ObjectKind::Lun,
     ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR,
     "lun-first",
     Unit::KBPerSecond,
     {"zantoperfevent_lun_throughput_bytes_per_second",
      "The larger of the LUN's read and write throughput, in bytes per second.", "lun", nullptr,
      kKilo, 0, "humanize"},
     nullptr,
     nullptr},
    {ObjectKind::Lun,
     ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR,
     "lun-second",
     Unit::Milliseconds,
     {"zantoperfevent_lun_latency_seconds",
      "The larger of the LUN's mean read and write latency, in seconds.", "lun", nullptr, 0, 1000,
      "humanizeDuration"},
     nullptr,
     nullptr},
    {ObjectKind::Service,
     ZANTOPERFEVENT_RESOURCE_CPU,
     "cpu",
     Unit::Percent,
     {"zantoperfevent_service_cpu_usage_ratio",
      "Share of all processors that the service's groups used, 0 to 1.", "service", nullptr, 0, 100,
      "humanizePercentage"},
     nullptr,
     nullptr},
    {ObjectKind::Service,
     ZANTOPERFEVENT_RESOURCE_MEMORY,
     "memory",
     Unit::MiB,
     {"zantoperfevent_service_memory_bytes", "Resident memory of the service's groups, in bytes.",
      "service", nullptr, kMebi, 0, "humanize1024"},
     nullptr,
     nullptr},
    {ObjectKind::Service,
     ZANTOPERFEVENT_RESOURCE_DISK_IO,
     "disk-io",
     Unit::MiBPerSecond,
     {"zantoperfevent_service_disk_io_bytes_per_second",
      "The larger of the service's storage read and write rates, in bytes per second.", "service",
      nullptr, kMebi, 0, "humanize1024"},
     nullptr,
     nullptr},
    {ObjectKind::Internal,
     ZANTOPERFEVENT_RESOURCE_ROOT_USAGE,
     "root",
     Unit::Percent,
     {"zantoperfevent_filesystem_usage_ratio", "Used share of the file system, 0 to 1.",
      "mountpoint", "/", 0, 100, "humanizePercentage"},
     nullptr,
     "the file-system figures of / could not be read"},
    {ObjectKind::Internal,
     ZANTOPERFEVENT_RESOURCE_TMP_USAGE,
     "tmp",
     Unit::Percent,
     {"zantoperfevent_filesystem_usage_ratio", "Used share of the file system, 0 to 1.",
      "mountpoint", "/tmp", 0, 100, "humanizePercentage"},
     nullptr,
     "the file-system figures of /tmp could not be read"},
    {ObjectKind::Internal,
     ZANTOPERFEVENT_RESOURCE_CRASH_DUMP,
     "crash-dump",
     Unit::Count,
     {"zantoperfevent_crash_dump_files", "Crash-dump files on the system and the volumes.", nullptr,
      nullptr, 1.0, 0, "humanize"},
     nullptr,
     "the crash-dump files could not be listed (--verbose shows why)"},
};

}  // namespace

// Copies two pointers, not the rows. The end pointer is one past the last row, so a row added to
// the table is listed without a change here.
PairTable allPairs() {
    return {std::begin(kPairFacts), std::end(kPairFacts)};
}

// Scans from the top and returns the first match. A LUN asked for cpu matches no row and gives
// null, so callers must check the result or call measures() first, as findNoValueReason does
// through findReasonNotToMeasure.
const PairFacts* findPairFacts(ObjectKind kind, int resource) {
    const bool anyResource = kindInfo(kind).anyResource;
    for (const PairFacts& pair : kPairFacts) {
        // For a kind with anyResource the number is ignored: a volume asked for load1 still gets
        // its disk-io row. A second row for such a kind would therefore never be returned from
        // here.
        if (pair.kind == kind && (anyResource || pair.resource == resource)) {
            return &pair;
        }
    }
    return nullptr;
}

}  // namespace zpe::tools
