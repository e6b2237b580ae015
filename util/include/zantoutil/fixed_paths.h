#ifndef ZPE_UTIL_FIXED_PATHS_H
#define ZPE_UTIL_FIXED_PATHS_H

// The fixed names that the library and its tools agree on. The public headers name them
// only in their comments; the library and the tools both take them from here.

namespace zpe {

// The System V key of the shared rule-reached segment, and the lock file whose lock orders
// every access to the segment's content.
inline constexpr int kSegmentKey = 6690;
inline constexpr const char* kSegmentLockPath = "/tmp/zantoperfevent_shm_access.lock";

// The rule store: one file of sections, in a folder of the appliance's configuration.
inline constexpr const char* kRuleFolder = "/usr/zanto/etc";
inline constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";

}  // namespace zpe

#endif  // ZPE_UTIL_FIXED_PATHS_H
