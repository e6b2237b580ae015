#ifndef ZPE_MONITOR_OUTBOX_H
#define ZPE_MONITOR_OUTBOX_H

// The events that a delivery has not handed over yet, on disk: one file per entry in a
// folder of its own, named by a sequence number that only grows, so that a restarted
// monitor and a receiver back from an outage resume in order, and nothing that was
// accepted is lost before it is delivered (at least once). Each entry is written to a
// temporary file, synced, renamed into place and the folder synced. The outbox is bounded
// in entries and bytes: beyond them the oldest entries are dropped, and counted. An entry
// that cannot be read back is moved into the folder's "corrupt/" with a line on standard
// error, and the others go on.

#include <json/json.h>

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
    // entries already in it. Throws Failure.
    Outbox(std::string dir, OutboxLimits limits = {});

    struct Entry {
        uint64_t id;
        Json::Value value;
    };

    // Appends `value` durably, then drops the oldest entries beyond the limits. Throws
    // Failure when it cannot be written.
    void push(const Json::Value& value);
    // The oldest `count` entries that can be read, oldest first.
    std::vector<Entry> front(size_t count);
    // Removes a delivered entry.
    void remove(uint64_t id);

    size_t size() const;
    size_t bytes() const;
    // The entries dropped for the limits, and set aside as corrupt, since the outbox was
    // opened.
    uint64_t dropped() const;
    uint64_t corrupt() const;
    const std::string& dir() const { return _dir; }

  private:
    std::string pathOf(uint64_t id) const;
    void setAside(uint64_t id, const std::string& why);
    void removeLocked(uint64_t id);

    std::string _dir;
    OutboxLimits _limits;
    mutable std::mutex _mutex;
    std::map<uint64_t, size_t> _entries;  // id -> bytes
    size_t _bytes = 0;
    uint64_t _next = 1;
    uint64_t _dropped = 0;
    uint64_t _corrupt = 0;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_OUTBOX_H
