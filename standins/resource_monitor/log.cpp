#include "log.h"

// The location would always be this file's one line that logs.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zpe::resource_monitor {

namespace {

bool gToJournal = false;

// True when standard error is the stream that the service manager connected to the
// journal: JOURNAL_STREAM names its device and inode. Checking them, rather than only that
// the variable is set, keeps a child whose standard error was redirected out of it.
bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st {};
    // A number that does not convert cannot match the device and inode of standard error.
    // NOLINTNEXTLINE(cert-err34-c)
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2 ||
        fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    return st.st_dev == device && st.st_ino == inode;
}

}  // namespace

void openServiceLog(bool foreground) {
    gToJournal = standardErrorIsJournal();
    if (!gToJournal) {
        openlog(kServiceName, LOG_PID | (foreground ? LOG_PERROR : 0), LOG_DAEMON);
    }
}

void logLine(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (gToJournal) {
        sd_journal_printv(priority, format, args);
    } else {
        vsyslog(priority, format, args);
    }
    va_end(args);
}

}  // namespace zpe::resource_monitor
