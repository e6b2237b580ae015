#include "outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include <zantoutil/own_folder.h>
#include <zantoutil/owned.h>
#include <zantoutil/read_file.h>
#include <zantoutil/text.h>
#include <zantoutil/write_file.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "errors.h"

namespace zpe::monitor {

namespace {

constexpr const char* kLogName = "log";
constexpr const char* kCheckpointName = "checkpoint";
constexpr const char* kCorruptName = "corrupt";
// How much of a bad line the message quotes.
constexpr size_t kQuotedBytes = 80;
// The log is written anew, with only what waits, once it holds this much and four times
// what waits: rare, and never while a receiver keeps up.
constexpr size_t kRewriteBytes = size_t{1} << 20;
// The biggest log that is read back: the bounds in bytes with room for the lines that are
// done but not yet cut.
constexpr size_t kReadSlack = 8;

// Opens `name` in `folder` with `flags`, never through a link nor blocking on a FIFO, and
// checks that it is a regular file of this process's user. No descriptor, errno set, when
// it cannot be opened; EPERM for a file that is not such a file.
UniqueFd openOwnFile(int folder, const char* name, int flags) {
    UniqueFd fd(openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        return UniqueFd();
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        errno = EPERM;
        return UniqueFd();
    }
    return fd;
}

// Parses "ID JSON" into its parts; false for anything else.
bool parseLine(std::string_view line, uint64_t& ret_id, Json::Value& ret_value) {
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (ec != std::errc() || id == 0 || end == line.data() + line.size() || *end != ' ') {
        return false;
    }
    Json::Value value;
    const std::string_view json = line.substr(static_cast<size_t>(end - line.data()) + 1);
    if (!fromText(json, value) || !value.isObject()) {
        return false;
    }
    ret_id = id;
    ret_value.swap(value);
    return true;
}

}  // namespace

Outbox::Outbox(std::string dir, OutboxLimits limits) : _dir(std::move(dir)), _limits(limits) {
    std::string problem;
    _folder = openOwnFolder(_dir, 0700, true, problem);
    if (_folder.get() < 0) {
        throw tools::Failure("outbox: " + problem);
    }
    const bool existed = faccessat(_folder.get(), kLogName, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    _log = openOwnFile(_folder.get(), kLogName, O_RDWR | O_APPEND | O_CREAT);
    if (_log.get() < 0) {
        throw tools::Failure(
            "outbox: cannot open " + _dir + "/" + kLogName + ": " +
            (errno == EPERM ? "not a regular file of the monitor's user" : zpe::errnoText().text));
    }
    if (!existed) {
        // Once, so that the log's name is on disk before any round relies on it.
        fsync(_folder.get());
    }
    recover();
    takeOverEntryFiles();
}

void Outbox::takeOverEntryFiles() {
    // An outbox of an earlier release: one file per event, "00000000000000000042.json",
    // and the temporary files of writes that a crash cut short, ".entry.XXXXXX".
    const Owned<DIR, closedir> folder(fdopendir(dup(_folder.get())));
    if (!folder) {
        return;
    }
    std::vector<std::string> names;
    // readdir is safe beside other threads on a stream of its own, as this one is.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* item = readdir(folder.get())) {
        const std::string name = item->d_name;
        constexpr size_t kIdDigits = 20;
        const bool entry = name.size() == kIdDigits + 5 &&
                           name.find_first_not_of("0123456789") == kIdDigits &&
                           name.compare(kIdDigits, std::string::npos, ".json") == 0;
        if (entry || name.rfind(".entry.", 0) == 0) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        return;
    }
    std::sort(names.begin(), names.end());
    std::vector<Json::Value> values;
    for (const std::string& name : names) {
        const UniqueFd fd = openOwnFile(_folder.get(), name.c_str(), O_RDONLY);
        std::string text;
        Json::Value value;
        if (name[0] != '.' && fd.get() >= 0 &&
            readDescriptorBounded(fd.get(), kMaxJsonFileBytes, OverCap::kFail, text) == 0 &&
            fromText(text, value) && value.isObject()) {
            values.push_back(std::move(value));
        } else if (name[0] != '.') {
            setAside(text, "the entry " + name);
        }
    }
    if (!push(values)) {
        return;  // the files stay for the next start
    }
    for (const std::string& name : names) {
        unlinkat(_folder.get(), name.c_str(), 0);
    }
    fsync(_folder.get());
}

void Outbox::readCheckpoint() {
    const UniqueFd fd = openOwnFile(_folder.get(), kCheckpointName, O_RDONLY);
    std::string text;
    constexpr size_t kCheckpointBytes = 64;
    if (fd.get() < 0 ||
        readDescriptorBounded(fd.get(), kCheckpointBytes, OverCap::kKeepPrefix, text) != 0) {
        return;  // none yet: every line waits
    }
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end != text.data() && *end == '\n') {
        _checkpoint = id;
    }
}

void Outbox::recover() {
    readCheckpoint();
    std::string text;
    const size_t cap = kReadSlack * std::max(_limits.maxBytes, kRewriteBytes);
    if (lseek(_log.get(), 0, SEEK_SET) != 0 ||
        readDescriptorBounded(_log.get(), cap, OverCap::kCutAtLastLine, text) != 0) {
        throw tools::Failure("outbox: cannot read " + _dir + "/" + kLogName + ": " +
                             zpe::errnoText().text);
    }
    // Only whole lines count: the last one ends in a line break.
    const size_t whole = text.rfind('\n');
    text.resize(whole == std::string::npos ? 0 : whole + 1);
    struct stat status {};
    fstat(_log.get(), &status);
    if (static_cast<size_t>(status.st_size) > text.size()) {
        // A write that a crash cut short (or the end of a log beyond the cap): the round
        // that wrote it never heard that it was on disk.
        std::fprintf(stderr,
                     "zantoperfevent monitor: outbox %s: %lld bytes at the end of its log are cut "
                     "off\n",
                     _dir.c_str(),
                     static_cast<long long>(status.st_size) - static_cast<long long>(text.size()));
        if (ftruncate(_log.get(), static_cast<off_t>(text.size())) != 0) {
            throw tools::Failure("outbox: cannot cut " + _dir + "/" + kLogName + ": " +
                                 zpe::errnoText().text);
        }
    }
    _logBytes = text.size();
    uint64_t last = 0;
    forEachLine(text, [&](std::string_view line) {
        uint64_t id = 0;
        Json::Value value;
        if (!parseLine(line, id, value) || id <= last) {
            setAside(line, "a line of its log");
            return;
        }
        last = id;
        if (id < _checkpoint) {
            return;  // delivered
        }
        Waiting& waiting = _entries[id];
        waiting.value.swap(value);
        waiting.line = std::string(line) + "\n";
        waiting.written = true;
        _bytes += waiting.line.size();
    });
    _next = std::max({_next, _checkpoint, last + 1});
    dropBeyondLimitsLocked();
}

void Outbox::setAside(std::string_view line, const std::string& what) {
    const UniqueFd fd = openOwnFile(_folder.get(), kCorruptName, O_WRONLY | O_APPEND | O_CREAT);
    const bool kept = fd.get() >= 0 && writeAll(fd.get(), std::string(line) + "\n");
    std::fprintf(stderr, "zantoperfevent monitor: outbox %s: %s cannot be read (%s); %s\n",
                 _dir.c_str(), what.c_str(), quoteForLog(line, kQuotedBytes).c_str(),
                 kept ? "set aside in its file corrupt" : "dropped");
    ++_corrupt;
}

void Outbox::dropBeyondLimitsLocked() {
    while (!_entries.empty() &&
           (_entries.size() > _limits.maxEntries || _bytes > _limits.maxBytes)) {
        const auto oldest = _entries.begin();
        _bytes -= oldest->second.line.size();
        _unwritten -= oldest->second.written ? 0U : 1U;
        _entries.erase(oldest);
        ++_dropped;
    }
}

bool Outbox::push(const std::vector<Json::Value>& values) {
    const std::lock_guard<std::mutex> lock(_mutex);
    for (const Json::Value& value : values) {
        const uint64_t id = _next++;
        Waiting& waiting = _entries[id];
        waiting.value = value;
        waiting.line = std::to_string(id) + " " + toString(value) + "\n";
        _bytes += waiting.line.size();
        ++_unwritten;
    }
    dropBeyondLimitsLocked();
    if (_unwritten == 0) {
        return true;
    }
    // Those not written yet are the newest: a failed write was cut back off the log, and
    // every one after it waited for this one.
    auto firstUnwritten = _entries.end();
    while (firstUnwritten != _entries.begin() && !std::prev(firstUnwritten)->second.written) {
        --firstUnwritten;
    }
    std::string text;
    for (auto it = firstUnwritten; it != _entries.end(); ++it) {
        text += it->second.line;
    }
    const auto started = std::chrono::steady_clock::now();
    const bool ok = writeAll(_log.get(), text) && fdatasync(_log.get()) == 0;
    const int error = errno;
    _lastWriteSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!ok) {
        // What a full disk let through is cut back, so that the lines stay whole and in
        // order; what the sync could not confirm is written again.
        if (ftruncate(_log.get(), static_cast<off_t>(_logBytes)) != 0) {
            // The next open cuts off an incomplete line; a whole one counts as written twice.
        }
    } else {
        _logBytes += text.size();
        for (auto it = firstUnwritten; it != _entries.end(); ++it) {
            it->second.written = true;
        }
        _unwritten = 0;
    }
    reportWriteLocked(ok, error);
    return ok;
}

void Outbox::reportWriteLocked(bool ok, int error) {
    if (!ok) {
        ++_writeFailures;
        if (!_writeFailing) {
            std::fprintf(stderr,
                         "zantoperfevent monitor: outbox %s: cannot write its log: %s; %zu events "
                         "are kept in memory and written with the next round's\n",
                         _dir.c_str(), zpe::errnoText(error).text, _unwritten);
        }
    } else if (_writeFailing) {
        std::fprintf(stderr, "zantoperfevent monitor: outbox %s: its log is written again\n",
                     _dir.c_str());
    }
    _writeFailing = !ok;
}

std::vector<Outbox::Entry> Outbox::front(size_t count) const {
    std::vector<Entry> entries;
    const std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _entries.begin(); it != _entries.end() && entries.size() < count; ++it) {
        entries.push_back({it->first, it->second.value});
    }
    return entries;
}

void Outbox::remove(uint64_t id) {
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _entries.find(id);
    if (found == _entries.end()) {
        return;
    }
    _bytes -= found->second.line.size();
    _unwritten -= found->second.written ? 0U : 1U;
    _entries.erase(found);
}

void Outbox::settle() {
    uint64_t checkpoint = 0;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        checkpoint = _entries.empty() ? _next : _entries.begin()->first;
    }
    if (checkpoint == _checkpoint) {
        return;
    }
    // Off the lock: only this thread writes the checkpoint, and a round's push goes on.
    const std::string text = std::to_string(checkpoint) + "\n";
    const char* temporary = ".checkpoint.new";
    const UniqueFd fd = openOwnFile(_folder.get(), temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd.get() < 0 || !writeAll(fd.get(), text) || fdatasync(fd.get()) != 0 ||
        renameat(_folder.get(), temporary, _folder.get(), kCheckpointName) != 0) {
        // The lines stay as waiting on disk: a restart delivers them again (at least once).
        return;
    }
    fsync(_folder.get());
    _checkpoint = checkpoint;
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_entries.empty() && _next == checkpoint) {
        // Every line is done, and the checkpoint says so before they go.
        if (ftruncate(_log.get(), 0) == 0) {
            _logBytes = 0;
        }
    } else if (_logBytes > kRewriteBytes && _logBytes > 4 * _bytes) {
        rewriteLogLocked();
    }
}

void Outbox::rewriteLogLocked() {
    std::string text;
    for (const auto& [id, waiting] : _entries) {
        if (waiting.written) {
            text += waiting.line;
        }
    }
    const char* temporary = ".log.new";
    UniqueFd fd = openOwnFile(_folder.get(), temporary, O_RDWR | O_APPEND | O_CREAT | O_TRUNC);
    if (fd.get() < 0 || !writeAll(fd.get(), text) || fdatasync(fd.get()) != 0 ||
        renameat(_folder.get(), temporary, _folder.get(), kLogName) != 0) {
        unlinkat(_folder.get(), temporary, 0);
        return;  // the old log still holds every line, the done ones below the checkpoint
    }
    fsync(_folder.get());
    _log = std::move(fd);
    _logBytes = text.size();
}

size_t Outbox::size() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

// Counts the newline that push() adds to each value, as the file sizes do.
size_t Outbox::bytes() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
}

uint64_t Outbox::dropped() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _dropped;
}

uint64_t Outbox::corrupt() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _corrupt;
}

uint64_t Outbox::writeFailures() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _writeFailures;
}

size_t Outbox::unwritten() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _unwritten;
}

double Outbox::lastWriteSeconds() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _lastWriteSeconds;
}

}  // namespace zpe::monitor
