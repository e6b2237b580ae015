#include "conf/conf_set_intent.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <zantoutil/read_file.h>
#include <zantoutil/text.h>
#include <zantoutil/unique_fd.h>

namespace zpe::conf {

namespace {

constexpr std::string_view kIntentSection = "set";
constexpr const char* kFromKey = "from";
// An intent holds one record: its texts fit their fields, so a few kilobytes at most.
constexpr size_t kIntentMaxBytes = size_t{16} * 1024;

// The set in flight, as its intent holds it.
struct SetIntent {
    char from[kSectionNameSize];
    ZANTOPERFEVENT_CONF_SETTING record;  // its name is the new section name
};

// What the intent file says.
struct IntentReading {
    enum State { kNone, kPending, kUnusable, kUnreadable } state = kNone;
    SetIntent intent{};
    std::string why;  // kUnusable: what is wrong with it, as a log line ends
};

IntentReading unusable(std::string why) {
    IntentReading reading;
    reading.state = IntentReading::kUnusable;
    reading.why = std::move(why);
    return reading;
}

// The intent cannot be read: the core library's code is recorded, errno is kept.
IntentReading unreadable(int err) {
    ZPE_CONF_ERR_SET(ZTLIB_ERR_IO);
    errno = err;
    IntentReading reading;
    reading.state = IntentReading::kUnreadable;
    return reading;
}

long long toNs(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The keys of an intent, every one required: the old section name, then the new rule's
// pairs as the store writes them.
constexpr std::array<const char*, 11> kIntentKeys = {
    kFromKey,    "name",      "service",   "type",   "resource", "level",
    "threshold", "max_retry", "min_check", "enable", "hash"};
enum IntentKey {
    kFrom,
    kName,
    kService,
    kType,
    kResource,
    kLevel,
    kThreshold,
    kMaxRetry,
    kMinCheck,
    kEnable,
    kHash
};

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

// A number as the store writes it ("%d"): a minus sign at most, then digits only, within
// the signed 32-bit range.
bool parseWholeNumber(std::string_view text, int& ret_value) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return false;
    }
    ret_value = value;
    return true;
}

// The intent's text read: a pending set only when the text is whole,
// one section [set] with every key once, each number valid, each text within its field,
// and the new rule's name the one its fields give, which a section can carry.
using IntentValues = std::array<std::optional<std::string_view>, kIntentKeys.size()>;

// Reads one line of an intent, the `lineNumber`th, into `values`: a blank line, the one
// header [set], or a pair of a key that is not there yet. Empty, or why the text is no
// intent.
std::string readIntentLine(std::string_view rawLine, int lineNumber, bool& inSection,
                           IntentValues& values) {
    const std::string_view line = skipBlanks(rawLine);
    if (line.empty()) {
        return "";
    }
    if (line.front() == '[') {
        const size_t close = line.find(']');
        const bool header =
            close != std::string_view::npos && skipBlanks(line.substr(close + 1)).empty();
        if (!header || inSection || line.substr(1, close - 1) != kIntentSection) {
            return "its line " + std::to_string(lineNumber) + " is not the one header [set]";
        }
        inSection = true;
        return "";
    }
    const size_t equals = line.find('=');
    if (!inSection || equals == std::string_view::npos) {
        return "its line " + std::to_string(lineNumber) + " is no pair of [set]";
    }
    const std::string_view key = line.substr(0, equals);
    for (size_t k = 0; k < kIntentKeys.size(); ++k) {
        if (key == kIntentKeys[k]) {
            if (values[k]) {
                return std::string("it holds the key [") + kIntentKeys[k] + "] twice";
            }
            values[k] = line.substr(equals + 1);
            return "";
        }
    }
    return "its line " + std::to_string(lineNumber) + " holds an unknown key";
}

// Reads the texts of every key of an intent into `values`. Empty, or why the text is no
// intent.
std::string readIntentValues(std::string_view text, IntentValues& values) {
    bool inSection = false;
    int lineNumber = 0;
    std::string why;
    forEachLine(text, [&](std::string_view line) {
        why = readIntentLine(line, ++lineNumber, inSection, values);
        return why.empty();
    });
    if (!why.empty()) {
        return why;
    }
    if (!inSection) {
        return "it holds no section [set]";
    }
    for (size_t k = 0; k < kIntentKeys.size(); ++k) {
        if (!values[k]) {
            return std::string("it lacks the key [") + kIntentKeys[k] + "]";
        }
    }
    return "";
}

IntentReading parseIntent(std::string_view text) {
    IntentValues values;
    const std::string why = readIntentValues(text, values);
    if (!why.empty()) {
        return unusable(why);
    }
    IntentReading reading;
    ZANTOPERFEVENT_CONF_SETTING& record = reading.intent.record;
    const struct {
        IntentKey key;
        char* field;
        size_t size;
    } texts[] = {{kFrom, reading.intent.from, sizeof(reading.intent.from)},
                 {kName, record.name, sizeof(record.name)},
                 {kService, record.service, sizeof(record.service)},
                 {kHash, record.hash, sizeof(record.hash)}};
    for (const auto& t : texts) {
        if (values[t.key]->size() >= t.size) {
            return unusable(std::string("the key [") + kIntentKeys[t.key] +
                            "] is longer than its field");
        }
        copyBounded(*values[t.key], t.field, t.size);
    }
    const struct {
        IntentKey key;
        int* field;
    } numbers[] = {{kType, &record.type},          {kResource, &record.resource},
                   {kLevel, &record.level},        {kThreshold, &record.threshold},
                   {kMaxRetry, &record.max_retry}, {kMinCheck, &record.min_check},
                   {kEnable, &record.enable}};
    for (const auto& n : numbers) {
        if (!parseWholeNumber(*values[n.key], *n.field)) {
            return unusable(std::string("the key [") + kIntentKeys[n.key] +
                            "] holds no 32-bit number");
        }
    }
    if (record.enable != 0 && record.enable != 1) {
        return unusable("the key [enable] holds neither 0 nor 1");
    }
    // Both names must be able to head a section: the completion removes the one and adds
    // the other.
    for (const char* name :
         {static_cast<const char*>(reading.intent.from), static_cast<const char*>(record.name)}) {
        if (name[0] == '\0' || strchr(name, ']') != nullptr) {
            return unusable(std::string("the section name [") + name + "] cannot head a section");
        }
    }
    char fieldsName[kSectionNameSize] = {};
    formatRuleSectionName(record, fieldsName);
    if (strcmp(fieldsName, record.name) != 0) {
        return unusable(std::string("its name [") + record.name + "] disagrees with its fields [" +
                        fieldsName + "]");
    }
    reading.state = IntentReading::kPending;
    return reading;
}

// The intent as it stands. A cleared intent is an empty file, so that the readers' usual
// answer costs one status query. The file is opened without following a link and without
// waiting for a writer of a FIFO; anything but a regular, whole intent is unusable, and
// only a failure to read it (no permission, an I/O error) is unreadable.
IntentReading readSetIntent() {
    struct stat st {};
    if (lstat(kSetIntentPath, &st) != 0) {
        return errno == ENOENT ? IntentReading{} : unreadable(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return unusable("it is a symbolic link");
    }
    if (!S_ISREG(st.st_mode)) {
        return unusable("it is not a regular file");
    }
    if (st.st_size == 0) {
        return IntentReading{};
    }
    const std::string tooLarge = "it is larger than " + std::to_string(kIntentMaxBytes) + " bytes";
    if (static_cast<size_t>(st.st_size) > kIntentMaxBytes) {
        return unusable(tooLarge);
    }
    const UniqueFd fd(
        open(kSetIntentPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return IntentReading{};
        }
        return errno == ELOOP ? unusable("it is a symbolic link") : unreadable(errno);
    }
    std::string text;
    struct stat opened {};
    if (const int err =
            readDescriptorBounded(fd.get(), kIntentMaxBytes, OverCap::kFail, text, &opened)) {
        return err == EFBIG ? unusable(tooLarge) : unreadable(err);
    }
    if (!S_ISREG(opened.st_mode)) {
        return unusable("it is not a regular file");
    }
    if (text.empty()) {
        return IntentReading{};
    }
    return parseIntent(text);
}

// As the holder of the store lock: moves an unusable intent out of the way, keeping it
// for whoever looks into what left it. 0, or -1 when it cannot be moved (logged).
int moveIntentAside(const char* source, int line, const std::string& why) {
    std::string aside = std::string(kSetIntentPath) + ".bad";
    if (rename(kSetIntentPath, aside.c_str()) != 0) {
        // Something of another kind is there already (a folder, where this is a file).
        aside += "-" + std::to_string(time(nullptr));
        if (rename(kSetIntentPath, aside.c_str()) != 0) {
            const int err = errno;
            ZPE_CONF_ERR_SET(ZTLIB_ERR_IO);
            syslog(LOG_ERR, "%s:%d Can not move the unusable set intent [%s] aside: %s (%s).",
                   source, line, kSetIntentPath, why.c_str(), errnoText(err).text);
            errno = err;
            return -1;
        }
    }
    syslog(LOG_ERR, "%s:%d Moved the unusable set intent [%s] aside to [%s]: %s.", source, line,
           kSetIntentPath, aside.c_str(), why.c_str());
    return 0;
}

// 1 when the rule file holds a section `name`, 0 when not, -1 when it cannot be read.
int isStored(const char* name) {
    SzHashOwner pairs(nullptr);
    return findStoredSection(kRuleFile, name, pairs);
}

bool listHolds(const ZTLIBSZLIST& list, const char* name) {
    for (int i = 0; i < list.nItem; ++i) {
        const char* item = ZTLIBCSzListGet(&list, i);
        if (item != nullptr && strcmp(item, name) == 0) {
            return true;
        }
    }
    return false;
}

// The steps of completeSetLocked; false at the first that fails.
bool finishSet(const SetIntent& intent) {
    const char* to = intent.record.name;
    if (strcmp(intent.from, to) != 0) {
        const int fromStored = isStored(intent.from);
        if (fromStored < 0 ||
            (fromStored == 1 && ZTLIBCFileRemoveSection(kRuleFile, intent.from) < 0)) {
            return false;
        }
    }
    SzHashOwner stored(nullptr);
    const int toStored = findStoredSection(kRuleFile, to, stored);
    if (toStored < 0) {
        return false;
    }
    bool done = false;
    if (toStored == 1) {
        // Both records start zeroed and are read the same way, so equal rules compare
        // equal byte for byte.
        ZANTOPERFEVENT_CONF_SETTING current{};
        readSectionIntoRecord(*stored.get(), current);
        done = memcmp(&current, &intent.record, sizeof(current)) == 0;
        if (!done && ZTLIBCFileRemoveSection(kRuleFile, to) < 0) {
            return false;
        }
    }
    if (!done && addRuleLocked(intent.record) != 0) {
        return false;
    }
    return clearSetIntentLocked() == 0;
}

}  // namespace

bool FileVersion::operator==(const FileVersion& other) const noexcept {
    return exists == other.exists && error == other.error && dev == other.dev && ino == other.ino &&
           size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
}

FileVersion versionOf(const char* path) noexcept {
    struct stat st {};
    FileVersion version;
    if (stat(path, &st) != 0) {
        // Only a missing file is no file; a folder that may not be searched hides one.
        version.error = errno == ENOENT ? 0 : errno;
        return version;
    }
    version.exists = true;
    version.dev = st.st_dev;
    version.ino = st.st_ino;
    version.size = st.st_size;
    version.mtimeNs = toNs(st.st_mtim);
    version.ctimeNs = toNs(st.st_ctim);
    return version;
}

int writeSetIntentLocked(const char* from, const ZANTOPERFEVENT_CONF_SETTING& setting) {
    SzHashOwner pairs(ZTLIBCSzHashAlloc(kHashInitialSize));
    if (pairs.get() == nullptr) {
        return -1;
    }
    if (ZTLIBCSzHashSetValue(zpe::outPtr(pairs), kFromKey, from) < 0 ||
        ZANTOPerfEventConfToHash(zpe::outPtr(pairs), &setting) != 0) {
        return -1;
    }
    struct stat st {};
    makeFileWithMode(kSetIntentPath, stat(kRuleFile, &st) == 0 ? (st.st_mode & 07777) : 0644);
    return ZTLIBCFileAddSection(kSetIntentPath, kIntentSection.data(), pairs.get(), kLineFormat) < 0
               ? -1
               : 0;
}

int clearSetIntentLocked() {
    return ZTLIBCFileRemoveSection(kSetIntentPath, kIntentSection.data()) < 0 ? -1 : 0;
}

int completeSetLocked(const char* source, int line) {
    const IntentReading reading = readSetIntent();
    switch (reading.state) {
        case IntentReading::kNone:
            return 0;
        case IntentReading::kUnusable:
            // Applying it could only change rules that nobody asked to change.
            return moveIntentAside(source, line, reading.why);
        case IntentReading::kPending:
            if (finishSet(reading.intent)) {
                return 0;
            }
            break;
        case IntentReading::kUnreadable:
            break;
    }
    const int err = errno;
    syslog(LOG_ERR, "%s:%d Can not complete the change of section name [%s] [%X].", source, line,
           reading.state == IntentReading::kPending ? reading.intent.record.name : kSetIntentPath,
           ZTLIBCErrGet());
    errno = err;
    return -1;
}

int readVisibleRule(const char* name, ZANTOPERFEVENT_CONF_SETTING& ret_record) {
    for (int attempt = 1;; ++attempt) {
        const FileVersion before = versionOf(kRuleFile);
        SzHashOwner pairs(nullptr);
        const int found = findStoredSection(kRuleFile, name, pairs);
        if (found == 1) {
            ret_record = ZANTOPERFEVENT_CONF_SETTING{};
            readSectionIntoRecord(*pairs.get(), ret_record);
            return 1;
        }
        if (found < 0) {
            return -1;
        }
        const IntentReading reading = readSetIntent();
        if (reading.state == IntentReading::kUnreadable) {
            return -1;
        }
        const SetIntent& intent = reading.intent;
        if (reading.state == IntentReading::kPending && strcmp(intent.record.name, name) == 0) {
            const int fromStored = strcmp(intent.from, name) == 0 ? 0 : isStored(intent.from);
            if (fromStored < 0) {
                return -1;
            }
            if (fromStored == 0) {
                ret_record = intent.record;
                return 1;
            }
        }
        // No rule and no set to explain its absence. A set that removed the old rule and
        // then finished between the two reads would look just so; an unchanged file rules
        // that out.
        if (attempt == kReadAttempts || versionOf(kRuleFile) == before) {
            return 0;
        }
    }
}

int findSetInFlight(const char* name, const ZTLIBSZLIST& sections,
                    ZANTOPERFEVENT_CONF_SETTING& ret_record) {
    const IntentReading reading = readSetIntent();
    if (reading.state == IntentReading::kUnreadable) {
        return -1;
    }
    const SetIntent& intent = reading.intent;
    if (reading.state != IntentReading::kPending ||
        (name != nullptr && strcmp(name, intent.record.name) != 0) ||
        listHolds(sections, intent.from) || listHolds(sections, intent.record.name)) {
        return 0;
    }
    ret_record = intent.record;
    return 1;
}

}  // namespace zpe::conf
