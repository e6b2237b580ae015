/*
 * Holds a queue of JSON values as files, with a map of ids and sizes in memory so that dropping
 * old entries needs no scan of the folder. The constructor rebuilds that map from file names and
 * sizes alone; contents are parsed only when front() reads them. A consumer calls front(),
 * delivers, then calls remove() for each id, since front() leaves readable entries in place. One
 * mutex covers the map and the counters, and push() and front() hold it during their file work.
 */
#include "outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/unique_fd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "errors.h"

namespace zpe::monitor {

namespace {

constexpr const char* kSuffix = ".json";
constexpr const char* kCorruptDir = "corrupt";
// Wide enough for the largest uint64_t, 18446744073709551615, which has 20 digits.
constexpr size_t kIdDigits = 20;

std::string errnoMessage() {
    return zpe::errnoText(errno).text;
}

// Makes `dir` and its missing parents; the last one private.
void makeFolders(const std::string& dir) {
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        if (mkdir(dir.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) {
            throw tools::Failure("cannot make " + dir.substr(0, at) + ": " + errnoMessage());
        }
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw tools::Failure("cannot make " + dir + ": " + errnoMessage());
    }
    // mkdir gives EEXIST for a file or a symbolic link as well, so the type is checked here; lstat
    // sees the link itself and not its target.
    struct stat status {};
    if (lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw tools::Failure(dir + " is not a folder");
    }
}

void syncFolder(const std::string& dir) {
    const UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        fsync(fd.get());
    }
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// The id of an entry's file name, "00000000000000000042.json"; 0 for any other name.
uint64_t idOfName(const std::string& name) {
    if (name.size() != kIdDigits + std::strlen(kSuffix) ||
        name.compare(kIdDigits, std::string::npos, kSuffix) != 0) {
        return 0;
    }
    uint64_t id = 0;
    // The digits must fill the whole field: a stray letter stops the parse early and
    // 99999999999999999999 is out of range, and both give 0, which push() does not hand out
    // because ids start at 1.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + kIdDigits, id);
    return ec == std::errc() && end == name.data() + kIdDigits ? id : 0;
}

}  // namespace

Outbox::Outbox(std::string dir, OutboxLimits limits) : _dir(std::move(dir)), _limits(limits) {
    makeFolders(_dir);
    const Owned<DIR, closedir> folder(opendir(_dir.c_str()));
    if (!folder) {
        throw tools::Failure("cannot read " + _dir + ": " + errnoMessage());
    }
    // readdir is safe beside other threads on a stream of its own, as this one is.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* item = readdir(folder.get())) {
        const std::string name = item->d_name;
        if (name[0] == '.' && name != "." && name != "..") {
            unlink((_dir + "/" + name).c_str());  // a write that a crash cut short
            continue;
        }
        const uint64_t id = idOfName(name);
        struct stat status {};
        if (id == 0 || lstat((_dir + "/" + name).c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        _entries[id] = static_cast<size_t>(status.st_size);
        _bytes += static_cast<size_t>(status.st_size);
        // New ids continue past the highest one found: entries 3 and 7 make the next one 8.
        _next = std::max(_next, id + 1);
    }
}

std::string Outbox::pathOf(uint64_t id) const {
    char name[64];
    std::snprintf(name, sizeof(name), "%020llu%s", static_cast<unsigned long long>(id), kSuffix);
    return _dir + "/" + name;
}

void Outbox::push(const Json::Value& value) {
    const std::string text = toString(value) + "\n";
    const std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t id = _next++;
    const std::string path = pathOf(id);
    // The leading dot keeps the name from being taken for an entry and lets the constructor sweep
    // it up after a crash. Being in the same folder, it is renamed within one file system.
    std::string temporary = _dir + "/.entry.XXXXXX";
    const UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throw tools::Failure("cannot write in " + _dir + ": " + errnoMessage());
    }
    // Synced before the rename, so that a crash does not leave the final name on content that
    // never reached the disk.
    if (!writeAll(fd.get(), text) || fsync(fd.get()) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        // Taken before unlink, which may change errno.
        const std::string why = errnoMessage();
        unlink(temporary.c_str());
        throw tools::Failure("cannot write " + path + ": " + why);
    }
    syncFolder(_dir);
    _entries[id] = text.size();
    _bytes += text.size();
    // The map is ordered by id, so begin() is the oldest entry. A value larger than maxBytes by
    // itself empties the outbox, its own entry included.
    while (!_entries.empty() &&
           (_entries.size() > _limits.maxEntries || _bytes > _limits.maxBytes)) {
        removeLocked(_entries.begin()->first);
        ++_dropped;
    }
}

// Call with _mutex held.
void Outbox::setAside(uint64_t id, const std::string& why) {
    const std::string corrupt = _dir + "/" + kCorruptDir;
    mkdir(corrupt.c_str(), 0700);
    const std::string path = pathOf(id);
    const std::string aside = corrupt + path.substr(path.rfind('/'));
    // Deleted if it cannot be moved, or the next start would index it again.
    if (rename(path.c_str(), aside.c_str()) != 0) {
        unlink(path.c_str());
    }
    std::fprintf(stderr, "zantoperfevent monitor: outbox entry %s %s; set aside as %s\n",
                 path.c_str(), why.c_str(), aside.c_str());
    const auto found = _entries.find(id);
    if (found != _entries.end()) {
        _bytes -= found->second;
        _entries.erase(found);
    }
    ++_corrupt;
}

// Entries set aside do not count towards `count`: with ids 5, 6 and 7 and 6 unreadable, front(2)
// returns 5 and 7.
std::vector<Outbox::Entry> Outbox::front(size_t count) {
    std::vector<Entry> entries;
    const std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entries.begin();
    while (it != _entries.end() && entries.size() < count) {
        const uint64_t id = it->first;
        ++it;  // setAside erases the entry
        Json::Value value;
        if (!fromFile(pathOf(id), value)) {
            setAside(id, "cannot be read as JSON");
        } else if (!value.isObject()) {
            setAside(id, "is not a JSON object");
        } else {
            entries.push_back({id, std::move(value)});
        }
    }
    return entries;
}

// Call with _mutex held; it is not recursive, so push() must use this and not remove(). An unknown
// id is ignored, as push() may have dropped the entry between front() and remove().
void Outbox::removeLocked(uint64_t id) {
    const auto found = _entries.find(id);
    if (found == _entries.end()) {
        return;
    }
    unlink(pathOf(id).c_str());
    _bytes -= found->second;
    _entries.erase(found);
}

void Outbox::remove(uint64_t id) {
    const std::lock_guard<std::mutex> lock(_mutex);
    removeLocked(id);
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

}  // namespace zpe::monitor
