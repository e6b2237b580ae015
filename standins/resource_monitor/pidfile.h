#ifndef ZANTO_RESOURCE_MONITOR_PIDFILE_H
#define ZANTO_RESOURCE_MONITOR_PIDFILE_H

// The service's pid file. Its folder may be one that other users can write (/tmp, /var/tmp):
// whatever they put at the path, a link to a file of root's or a FIFO, is replaced, never
// opened for writing, and never waited on.

#include <string>

namespace zpe::resource_monitor {

// Writes this process's pid to `path` as a temporary file in the same folder, renamed into
// place, so that readers see the whole file or none and a link at the path is replaced
// rather than followed. False, with the reason in `ret_reason`, when it cannot.
bool writePidfile(const std::string& path, std::string& ret_reason);

// Removes the pid file at `path` if it is a regular file that still names this process.
void removePidfile(const std::string& path);

}  // namespace zpe::resource_monitor

#endif  // ZANTO_RESOURCE_MONITOR_PIDFILE_H
