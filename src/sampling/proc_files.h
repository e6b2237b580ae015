#ifndef ZPE_SAMPLING_PROC_FILES_H
#define ZPE_SAMPLING_PROC_FILES_H

// Parsers of the per-process files under /proc, each named after the file it parses. They
// take the file's whole text as read by zpe::readFileBounded.

#include <stdint.h>

#include <string_view>

namespace zpe {

// Size caps of the reads. A stat record is at most about 1.2 kB; the first argument of a
// command line is at most 128 KiB (the kernel's limit on one argument), so that much and
// one byte always hold it with the NUL or blank that ends it; status is read only as far as
// its early "Tgid:" line. smaps, which grows with the mappings, is read in pieces.
constexpr size_t kStatMaxBytes = size_t{4} * 1024;
constexpr size_t kCmdlineMaxBytes = size_t{128} * 1024 + 1;
constexpr size_t kStatusPrefixBytes = size_t{4} * 1024;
constexpr size_t kIoMaxBytes = size_t{4} * 1024;
// smaps_rollup is one block of about two dozen lines.
constexpr size_t kSmapsRollupMaxBytes = size_t{4} * 1024;

// The longest name taken from a stat record, in bytes; the kernel's command names have at
// most 15, but a worker thread's name may run longer.
constexpr size_t kStatNameMaxBytes = 31;

struct StatRecord {
    std::string_view name;  // at most kStatNameMaxBytes bytes, a view into the text
    uint64_t cpuTicks;      // user plus system time, in clock ticks
};

// "/proc/PID/stat": "pid (name) state ppid ... utime stime ...". The name may hold ')',
// blanks and even line breaks, so it runs from the first '(' to the last ')' of the record,
// and the fields are counted from there. False when the record lacks the name or a field
// up to stime.
bool parseStatRecord(std::string_view text, StatRecord& ret_record);

// "/proc/PID/smaps", a piece of whole lines of it, or "/proc/PID/smaps_rollup": the sum of the
// values of the "Pss:" lines, in kB. Current kernels also print "Pss_Dirty:" (and smaps_rollup
// "Pss_Anon:" and others), which are parts of Pss, so only the key "Pss" itself counts.
uint64_t parseSmapsPssKilobytes(std::string_view text);

// "/proc/PID/io": the values of the lines that begin with "read_bytes" and "write_bytes".
// A value that does not parse leaves the count as it was; a later line replaces an earlier.
void parseIoBytes(std::string_view text, uint64_t& readBytes, uint64_t& writeBytes);

// "/proc/PID/status": the thread group id (the process id) of the "Tgid:" line.
bool parseStatusTgid(std::string_view text, int32_t& ret_tgid);

// "/proc/PID/cmdline": the first argument, ending at its NUL or just after the first blank,
// whichever comes first.
std::string_view parseCmdlineFirstWord(std::string_view text);

// The text after the last '/', all of it when there is none.
std::string_view lastPathComponent(std::string_view path);

}  // namespace zpe

#endif  // ZPE_SAMPLING_PROC_FILES_H
