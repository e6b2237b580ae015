#ifndef ZPE_SAMPLING_CGROUP_LAYOUT_H
#define ZPE_SAMPLING_CGROUP_LAYOUT_H

// Where the control-group sampler finds each controller: in a version-1 hierarchy of its
// own under /sys/fs/cgroup, or in the unified (version-2) hierarchy. A hybrid host has
// both, and each controller is taken from wherever it is.

#include <string>
#include <string_view>

namespace zpe {

enum class CgroupVersion { kNone, kV1, kV2 };

// One controller's place: the root below which group names resolve.
struct CgroupPlace {
    CgroupVersion version = CgroupVersion::kNone;
    std::string root;  // "/sys/fs/cgroup/cpuacct", or the unified mount; empty for kNone

    bool operator==(const CgroupPlace& other) const {
        return version == other.version && root == other.root;
    }
    bool operator!=(const CgroupPlace& other) const { return !(*this == other); }
};

struct CgroupLayout {
    CgroupPlace cpu;     // CPU time and the group's processes
    CgroupPlace memory;  // memory statistics
};

// The version-1 hierarchies that the sampler reads, by the directory each has under
// /sys/fs/cgroup (the mount itself, or the usual link to a mount shared with "cpu").
inline constexpr const char* kCpuAcctHierarchy = "/sys/fs/cgroup/cpuacct";
inline constexpr const char* kMemoryHierarchy = "/sys/fs/cgroup/memory";

// "/proc/self/mountinfo": the mount point of the cgroup2 mount at /sys/fs/cgroup or, failing
// that, at /sys/fs/cgroup/unified, counting only a mount that no later mount hides (one at
// the same point or above it). Empty when there is none.
std::string parseMountinfoUnifiedMount(std::string_view mountinfo);

// Each controller's place, found now: version 1 where its hierarchy's directory exists and
// does not belong to a cgroup2 file system, else the unified mount of /proc/self/mountinfo,
// else none.
CgroupLayout detectCgroupLayout();

// The layout found once per process, at the first call. Safe from several threads.
CgroupLayout cachedCgroupLayout();
// Detects the layout again, after a read under the cached one failed, keeps it for the
// calls that follow and returns it.
CgroupLayout redetectCgroupLayout();

}  // namespace zpe

#endif  // ZPE_SAMPLING_CGROUP_LAYOUT_H
