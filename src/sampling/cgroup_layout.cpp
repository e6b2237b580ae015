#include "sampling/cgroup_layout.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <mutex>
#include <vector>

#include <zantoutil/read_file.h>

namespace zpe {
namespace {

// mountinfo has one line per mount, and a machine has a few hundred at most.
constexpr size_t kMountinfoMaxBytes = size_t{1} << 20;

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
constexpr std::string_view kUnifiedBelowV1 = "/sys/fs/cgroup/unified";

struct Mount {
    std::string_view point;
    std::string_view type;
};

// "36 25 0:32 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw": the mount point
// is the fifth field; the optional fields run to a lone "-", after which the file system
// type follows. The point keeps the kernel's octal escapes, which no path compared here has.
bool parseMountinfoLine(std::string_view line, Mount& ret_mount) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (fields.size() < 8) {
        return false;
    }
    for (size_t i = 6; i + 1 < fields.size(); ++i) {
        if (fields[i] == "-") {
            ret_mount.point = fields[4];
            ret_mount.type = fields[i + 1];
            return true;
        }
    }
    return false;
}

// Whether `above` is `point` or one of the directories that hold it.
bool covers(std::string_view above, std::string_view point) {
    if (above == "/") {
        return true;
    }
    return point.substr(0, above.size()) == above &&
           (point.size() == above.size() || point[above.size()] == '/');
}

bool isCgroup2At(const std::vector<Mount>& mounts, std::string_view point) {
    for (size_t i = mounts.size(); i-- > 0;) {
        if (covers(mounts[i].point, point)) {
            // The latest mount at the point or above it is what a path there reaches.
            return mounts[i].point == point && mounts[i].type == "cgroup2";
        }
    }
    return false;
}

// A version-1 hierarchy: a directory that is not part of the unified hierarchy (where a
// group could bear the controller's name).
bool isV1Hierarchy(const char* path) {
    struct stat status {};
    struct statfs fileSystem {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode) && statfs(path, &fileSystem) == 0 &&
           fileSystem.f_type != CGROUP2_SUPER_MAGIC;
}

CgroupPlace placeOf(const char* v1Hierarchy, const std::string& unified) {
    CgroupPlace place;
    if (isV1Hierarchy(v1Hierarchy)) {
        place.version = CgroupVersion::kV1;
        place.root = v1Hierarchy;
    } else if (!unified.empty()) {
        place.version = CgroupVersion::kV2;
        place.root = unified;
    }
    return place;
}

struct LayoutCache {
    std::mutex mutex;
    bool detected = false;
    CgroupLayout layout;
};

LayoutCache& layoutCache() {
    static LayoutCache* cache = new LayoutCache;  // never destroyed: samplers may run at exit
    return *cache;
}

}  // namespace

std::string parseMountinfoUnifiedMount(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    forEachLine(mountinfo, [&mounts](std::string_view line) {
        Mount mount;
        if (parseMountinfoLine(line, mount)) {
            mounts.push_back(mount);
        }
        return true;
    });
    for (const std::string_view point : {kCgroupRoot, kUnifiedBelowV1}) {
        if (isCgroup2At(mounts, point)) {
            return std::string(point);
        }
    }
    return std::string();
}

CgroupLayout detectCgroupLayout() {
    std::string mountinfo;
    std::string unified;
    if (readFileBounded("/proc/self/mountinfo", kMountinfoMaxBytes, OverCap::kCutAtLastLine,
                        mountinfo) == 0) {
        unified = parseMountinfoUnifiedMount(mountinfo);
    }
    CgroupLayout layout;
    layout.cpu = placeOf(kCpuAcctHierarchy, unified);
    layout.memory = placeOf(kMemoryHierarchy, unified);
    return layout;
}

CgroupLayout cachedCgroupLayout() {
    LayoutCache& cache = layoutCache();
    {
        const std::lock_guard<std::mutex> guard(cache.mutex);
        if (cache.detected) {
            return cache.layout;
        }
    }
    return redetectCgroupLayout();
}

CgroupLayout redetectCgroupLayout() {
    // Detected outside the lock: it reads files, and threads that race here find the same.
    CgroupLayout layout = detectCgroupLayout();
    LayoutCache& cache = layoutCache();
    const std::lock_guard<std::mutex> guard(cache.mutex);
    cache.layout = layout;
    cache.detected = true;
    return layout;
}

}  // namespace zpe
