#include "conf/conf_set_intent.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include <zantoutil/text.h>

namespace zpe::conf {

namespace {

constexpr const char* kIntentSection = "set";
constexpr const char* kFromKey = "from";

// The set in flight, as its intent holds it.
struct SetIntent {
    char from[kSectionNameSize];
    ZANTOPERFEVENT_CONF_SETTING record;  // its name is the new section name
};

long long toNs(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Returns 1 with `ret_intent` filled when a set is in flight, 0 when none is, -1 when the
// intent cannot be read (the core library's code recorded). A cleared intent is an empty
// file, so that the readers' usual answer costs one stat.
int readSetIntent(SetIntent& ret_intent) {
    struct stat st {};
    if (stat(kSetIntentPath, &st) != 0 || st.st_size == 0) {
        return 0;
    }
    SzHashOwner pairs(nullptr);
    const int found = findStoredSection(kSetIntentPath, kIntentSection, pairs);
    if (found != 1) {
        return found;
    }
    const char* from = ZTLIBCSzHashGetValue(pairs.get(), kFromKey);
    copyBounded(from != nullptr ? from : "", ret_intent.from, sizeof(ret_intent.from));
    ret_intent.record = ZANTOPERFEVENT_CONF_SETTING{};
    readSectionIntoRecord(*pairs.get(), ret_intent.record);
    return 1;
}

// 1 when the rule file holds a section `name`, 0 when not, -1 when it cannot be read.
int isStored(const char* name) {
    SzHashOwner pairs(nullptr);
    return findStoredSection(kConfPath, name, pairs);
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
            (fromStored == 1 && ZTLIBCFileRemoveSection(kConfPath, intent.from) < 0)) {
            return false;
        }
    }
    SzHashOwner stored(nullptr);
    const int toStored = findStoredSection(kConfPath, to, stored);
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
        if (!done && ZTLIBCFileRemoveSection(kConfPath, to) < 0) {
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
    return exists == other.exists && dev == other.dev && ino == other.ino && size == other.size &&
           mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
}

FileVersion versionOf(const char* path) noexcept {
    struct stat st {};
    FileVersion version;
    if (stat(path, &st) == 0) {
        version.exists = true;
        version.dev = st.st_dev;
        version.ino = st.st_ino;
        version.size = st.st_size;
        version.mtimeNs = toNs(st.st_mtim);
        version.ctimeNs = toNs(st.st_ctim);
    }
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
    makeFileWithMode(kSetIntentPath, stat(kConfPath, &st) == 0 ? (st.st_mode & 07777) : 0644);
    return ZTLIBCFileAddSection(kSetIntentPath, kIntentSection, pairs.get(), kLineFormat) < 0 ? -1
                                                                                              : 0;
}

int clearSetIntentLocked() {
    return ZTLIBCFileRemoveSection(kSetIntentPath, kIntentSection) < 0 ? -1 : 0;
}

int completeSetLocked(const char* source, int line) {
    SetIntent intent;
    const int pending = readSetIntent(intent);
    if (pending == 0) {
        return 0;
    }
    if (pending == 1 && finishSet(intent)) {
        return 0;
    }
    syslog(LOG_ERR, "%s:%d Can not complete the change of section name [%s] [%X].", source, line,
           pending == 1 ? intent.record.name : kSetIntentPath, ZTLIBCErrGet());
    return -1;
}

int readVisibleRule(const char* name, ZANTOPERFEVENT_CONF_SETTING& ret_record) {
    for (int attempt = 1;; ++attempt) {
        const FileVersion before = versionOf(kConfPath);
        SzHashOwner pairs(nullptr);
        const int found = findStoredSection(kConfPath, name, pairs);
        if (found == 1) {
            ret_record = ZANTOPERFEVENT_CONF_SETTING{};
            readSectionIntoRecord(*pairs.get(), ret_record);
            return 1;
        }
        if (found < 0) {
            return -1;
        }
        SetIntent intent;
        const int pending = readSetIntent(intent);
        if (pending < 0) {
            return -1;
        }
        if (pending == 1 && strcmp(intent.record.name, name) == 0) {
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
        if (attempt == kReadAttempts || versionOf(kConfPath) == before) {
            return 0;
        }
    }
}

int findSetInFlight(const char* name, const ZTLIBSZLIST& sections,
                    ZANTOPERFEVENT_CONF_SETTING& ret_record) {
    SetIntent intent;
    if (readSetIntent(intent) != 1 || (name != nullptr && strcmp(name, intent.record.name) != 0) ||
        listHolds(sections, intent.from) || listHolds(sections, intent.record.name)) {
        return 0;
    }
    ret_record = intent.record;
    return 1;
}

}  // namespace zpe::conf
