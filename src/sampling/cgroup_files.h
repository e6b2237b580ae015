#ifndef ZPE_SAMPLING_CGROUP_FILES_H
#define ZPE_SAMPLING_CGROUP_FILES_H

// Parsers of the control-group files of both versions, each named after the file it parses.
// They take the file's whole text as read by zpe::readFileBounded.

#include <stdint.h>

#include <string_view>
#include <vector>

namespace zpe {

// Size caps of the reads. cpuacct.usage is one number and memory.stat a few dozen lines;
// a tasks file holds one id of at most 7 digits per line, and 32 MiB hold the 4194304 ids
// that the kernel allows at most.
// cpu.stat has a dozen lines, and cgroup.procs is held to the tasks file's cap.
constexpr size_t kCpuAcctUsageMaxBytes = size_t{4} * 1024;
constexpr size_t kCpuStatMaxBytes = size_t{4} * 1024;
constexpr size_t kMemoryStatMaxBytes = size_t{64} * 1024;
constexpr size_t kTasksMaxBytes = size_t{32} * 1024 * 1024;

// "cpuacct.usage": the number of its first line, in nanoseconds, by the standard C
// conversion (strtoull, base 10: it stops at the first non-digit, no digits give 0).
// False when the file has no line.
bool parseCpuAcctUsage(std::string_view text, uint64_t& ret_nanoseconds);

// Version 2's "cpu.stat": its "usage_usec" line, converted to nanoseconds (the unit of
// cpuacct.usage). The file also has "user_usec", "system_usec", throttling counts and, with
// the cpu controller enabled, more. False when the line is missing or holds no number.
bool parseCpuStatUsage(std::string_view text, uint64_t& ret_nanoseconds);

// Version 1's "memory.stat": the value of the first line that begins with "rss" (the kernel prints
// "rss" before "rss_huge" and "total_rss"). Gives 1 with `ret_bytes` set, 0 when that line holds no
// number, and -1 when there is no such line.
int parseMemoryStatRss(std::string_view text, uint64_t& ret_bytes);

// Version 2's "memory.stat": the value of the line whose key is "anon" (not "active_anon",
// "inactive_anon" or "anon_thp"), with the results of parseMemoryStatRss.
int parseMemoryStatAnon(std::string_view text, uint64_t& ret_bytes);

// "tasks" and version 2's "cgroup.procs": every line as an id, by the standard C conversion
// (strtoul, base 10) narrowed to 32 bits; no line is skipped.
void parseTasksIds(std::string_view text, std::vector<int32_t>& ret_ids);

}  // namespace zpe

#endif  // ZPE_SAMPLING_CGROUP_FILES_H
