#ifndef ZPE_TOOLS_UTC_TIME_H
#define ZPE_TOOLS_UTC_TIME_H

// Times as the tool's texts and JSON write them.

#include <chrono>
#include <string>

namespace zpe::tools {

// "2026-12-23T16:20:05.123Z": the time in UTC, to the millisecond.
std::string formatUtcTime(std::chrono::system_clock::time_point time);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_UTC_TIME_H
