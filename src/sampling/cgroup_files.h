#ifndef ZPE_SAMPLING_CGROUP_FILES_H
#define ZPE_SAMPLING_CGROUP_FILES_H

// Parsers of the version-1 control-group files, each named after the file it parses. They
// take the file's whole text as read by zpe::readFileBounded.

#include <stdint.h>

#include <string_view>
#include <vector>

namespace zpe {

// Size caps of the reads. cpuacct.usage is one number and memory.stat a few dozen lines;
// a tasks file holds one id of at most 7 digits per line, and 32 MiB hold the 4194304 ids
// that the kernel allows at most.
constexpr size_t kCpuAcctUsageMaxBytes = size_t{4} * 1024;
constexpr size_t kMemoryStatMaxBytes = size_t{64} * 1024;
constexpr size_t kTasksMaxBytes = size_t{32} * 1024 * 1024;

// "cpuacct.usage": the number of its first line, in nanoseconds, by the standard C
// conversion (strtoull, base 10: it stops at the first non-digit, no digits give 0).
// False when the file has no line.
bool parseCpuAcctUsage(std::string_view text, uint64_t& ret_nanoseconds);

// "memory.stat": the value of the first line that begins with "rss" (the kernel prints "rss"
// before "rss_huge" and "total_rss"). Gives 1 with `ret_bytes` set, 0 when that line holds no
// number, and -1 when there is no such line.
int parseMemoryStatRss(std::string_view text, uint64_t& ret_bytes);

// "tasks": every line as an id, by the standard C conversion (strtoul, base 10) narrowed to
// 32 bits; no line is skipped.
void parseTasksIds(std::string_view text, std::vector<int32_t>& ret_ids);

}  // namespace zpe

#endif  // ZPE_SAMPLING_CGROUP_FILES_H
