#ifndef ZANTO_RESOURCE_MONITOR_LOG_H
#define ZANTO_RESOURCE_MONITOR_LOG_H

// Where the service's log lines go, chosen once at start: the journal under systemd (with
// their priority, and only there: standard error leads to the journal too), syslog
// otherwise, and in the foreground standard error as well.

namespace zpe::resource_monitor {

inline constexpr const char* kServiceName = "zanto-resmond";

// Decides where lines go. `foreground`: the service stays attached to its standard error.
void openServiceLog(bool foreground);

// Logs one line at `priority` (LOG_ERR, LOG_INFO...).
void logLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zpe::resource_monitor

#endif  // ZANTO_RESOURCE_MONITOR_LOG_H
