#include "segment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zantoperfevent/rule_reached.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"

namespace zpe::tools {

namespace {

// Rule keys are section names (type_service_resource_level); this is none.
constexpr const char* kProbeKey = "zantoperfevent.probe";

// The processes that hold a lock on the file of `status`, from /proc/locks, whose lines
// read "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF" (a blocked waiter's line has "->"
// after the number and is no holder). A process can stand on more than one line, so each
// pid is named once.
std::string lockHolders(const struct stat& status) {
    char device[64];
    std::snprintf(device, sizeof(device), "%02x:%02x:%llu", major(status.st_dev),
                  minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    std::vector<std::string> pids;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, type, advisory, mode, pid, file;
        if (!(fields >> number >> type) || type == "->" ||
            !(fields >> advisory >> mode >> pid >> file) || file != device ||
            std::find(pids.begin(), pids.end(), pid) != pids.end()) {
            continue;
        }
        pids.push_back(pid);
    }
    std::string holders;
    for (const std::string& pid : pids) {
        holders += holders.empty() ? "pid " : ", ";
        holders += pid;
    }
    return holders;
}

}  // namespace

bool segmentExists() {
    return shmget(kSegmentKey, 0, 0) >= 0;
}

bool segmentReadable() {
    bool reached = false;
    return ZANTOPerfEventRuleReachedQuery(kProbeKey, &reached) == 0;
}

bool accessLockBusy(std::string& ret_holders) {
    // Opened without creating it and without following a link, and never blocking: the
    // path lies in a folder that every user may write.
    const int fd = open(kSegmentLockPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    bool busy = false;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
        busy = true;
        ret_holders = lockHolders(status);
    }
    // Closing the descriptor drops the lock if it was taken.
    close(fd);
    return busy;
}

std::string accessLockBusyText(const std::string& holders) {
    return std::string("the rule-reached state is busy: another process") +
           (holders.empty() ? "" : " (" + holders + ")") + " holds " + kSegmentLockPath;
}

std::string segmentFailureReason() {
    std::string holders;
    if (accessLockBusy(holders)) {
        return accessLockBusyText(holders);
    }
    const int id = shmget(kSegmentKey, 0, 0);
    struct shmid_ds status {};
    if (id >= 0 && shmctl(id, IPC_STAT, &status) == 0 && geteuid() != 0 &&
        status.shm_perm.uid != geteuid() && (status.shm_perm.mode & 0002) == 0) {
        return "permission denied on the rule-reached segment (key 6690, owned by uid " +
               std::to_string(status.shm_perm.uid) + "): run as root";
    }
    if (id < 0 && errno == EACCES) {
        return "permission denied on the rule-reached segment (key 6690): run as root";
    }
    return "";
}

std::string segmentFailureText(const std::string& fallback) {
    const std::string reason = segmentFailureReason();
    return reason.empty() ? fallback : fallback + ": " + reason;
}

SegmentSetup setUpSegment(bool resetUnusable) {
    if (segmentExists()) {
        if (segmentReadable()) {
            return SegmentSetup::Existing;
        }
        std::string holders;
        if (accessLockBusy(holders)) {
            return SegmentSetup::Busy;
        }
        // The lock may have been let go between the probe and the test of it: only a
        // segment that fails with its lock free is unusable.
        if (segmentReadable()) {
            return SegmentSetup::Existing;
        }
        if (!resetUnusable) {
            throw Failure(
                "the rule-reached segment exists but cannot be read or written "
                "('zantoperfevent reached init --reset' resets it)");
        }
        if (ZANTOPerfEventAllocShm() != 0 || !segmentReadable()) {
            throw Failure(segmentFailureText("cannot reset the rule-reached segment"));
        }
        return SegmentSetup::Reset;
    }
    if (ZANTOPerfEventAllocShm() != 0 || !segmentReadable()) {
        throw Failure(segmentFailureText("cannot create the rule-reached segment"));
    }
    return SegmentSetup::Created;
}

}  // namespace zpe::tools
