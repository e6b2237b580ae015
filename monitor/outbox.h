#ifndef ZPE_MONITOR_OUTBOX_H
#define ZPE_MONITOR_OUTBOX_H

// The events that a delivery has not handed over yet: in memory, where the delivery takes
// them from, and on disk, so that a restarted monitor (after a SIGKILL or a reboot) and a
// receiver back from an outage resume in order, and nothing that was accepted is lost
// before it is delivered (at least once).
//
// On disk the outbox is a folder of its own holding two files:
// - "log": append-only, one line per event, "ID JSON\n", IDs growing. A round's events go
//   in with one write and one fdatasync: the file already exists, so that no folder needs
//   syncing, and a write cut short by a crash leaves an incomplete last line, which the
//   next open cuts off.
// - "checkpoint": the first ID not yet delivered, written by the delivery's thread after
//   each batch (to a temporary file, synced and renamed into place). Lines below it are
//   done; once everything is, the log is emptied, and when it has grown well beyond what
//   waits, it is written anew with only that.
//
// The outbox is bounded in entries and bytes: beyond them the oldest entries are dropped,
// and counted. A line that cannot be read back is copied to the folder's "corrupt" file
// with a line on standard error, and the others go on. A round whose write fails (a full
// disk) keeps its events in memory, where they are delivered all the same, and writes them
// again with the next round's; the failure is counted and said once per outage.
//
// The events of an outbox of an earlier release, one file per event, are taken into the
// log when the outbox is opened, and their files removed.
//
// The folder must belong to the monitor's user and be closed to others (own_folder.h):
// another user's folder is refused, since what lies in it could be a FIFO, a link or an
// event of that user's making. The files are opened relative to the folder, never through
// a link, and checked to be regular files of the monitor's user.

#include <json/json.h>
#include <zantoutil/unique_fd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zpe::monitor {

inline constexpr const char* kOutboxRoot = "/var/lib/zanto/zantoperfevent/outbox";

struct OutboxLimits {
    size_t maxEntries = 10000;
    size_t maxBytes = size_t{16} << 20;
};

class Outbox {
  public:
    // Opens the folder `dir` (made with mode 0700, its parents 0755, where missing) and the
    // entries waiting in it. Throws Failure when the folder or its files cannot be used.
    Outbox(std::string dir, OutboxLimits limits = {});

    struct Entry {
        uint64_t id;
        Json::Value value;
    };

    // Appends a round's `values`, and those that earlier rounds could not write, with one
    // write and one sync, then drops the oldest entries beyond the limits. Returns whether
    // they are on disk; when not, they wait in memory for the next push, the failure is
    // counted, and the first failure of an outage is said on standard error (as is its
    // end).
    bool push(const std::vector<Json::Value>& values);
    // The oldest `count` entries, oldest first.
    std::vector<Entry> front(size_t count) const;
    // Removes a delivered entry, from memory; settle() tells the disk.
    void remove(uint64_t id);
    // Writes the checkpoint after the entries removed, and empties or rewrites the log
    // when most of it is done. For the delivery's thread: it syncs.
    void settle();

    size_t size() const;
    size_t bytes() const;
    // The entries dropped for the limits, and set aside as corrupt, since the outbox was
    // opened.
    uint64_t dropped() const;
    uint64_t corrupt() const;
    // The pushes that could not be written, and the entries waiting in memory only.
    uint64_t writeFailures() const;
    size_t unwritten() const;
    // How long the last push's write and sync took.
    double lastWriteSeconds() const;
    const std::string& dir() const { return _dir; }

  private:
    struct Waiting {
        Json::Value value;
        std::string line;  // "ID JSON\n", as the log holds it
        bool written = false;
    };
    void recover();
    // Moves the entries of an outbox of one file per event into the log.
    void takeOverEntryFiles();
    void readCheckpoint();
    // Copies `line` to the file "corrupt" and says so, naming it `what`.
    void setAside(std::string_view line, const std::string& what);
    void dropBeyondLimitsLocked();
    void reportWriteLocked(bool ok, int error);
    void rewriteLogLocked();

    std::string _dir;
    OutboxLimits _limits;
    UniqueFd _folder;
    UniqueFd _log;
    mutable std::mutex _mutex;
    std::map<uint64_t, Waiting> _entries;
    size_t _bytes = 0;
    size_t _logBytes = 0;
    size_t _unwritten = 0;
    uint64_t _next = 1;
    uint64_t _checkpoint = 0;  // as the file holds it
    uint64_t _dropped = 0;
    uint64_t _corrupt = 0;
    uint64_t _writeFailures = 0;
    bool _writeFailing = false;
    double _lastWriteSeconds = 0;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_OUTBOX_H
