#include "conf/conf_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <zantoutil/text.h>

namespace zpe::conf {

namespace {

// The text of a record's field of `size` bytes, which need not be terminated within the
// field: a field that lacks its NUL is cut at the field's last byte, not read past its end.
std::string_view fieldText(const char* field, size_t size) {
    return std::string_view(field, strnlen(field, size - 1));
}

const char* valueOrEmpty(const ZTLIBSZHASH& section, const char* key) {
    const char* value = ZTLIBCSzHashGetValue(&section, key);
    return value != nullptr ? value : "";
}

// A section's number: the standard C text-to-long conversion (strtol, base 10: leading
// blanks and a sign accepted, stops at the first non-digit, no digits give 0), clamped to
// the signed 32-bit range because long is wider on this platform.
int readSectionNumber(const ZTLIBSZHASH& section, const char* key) {
    const long value = strtol(valueOrEmpty(section, key), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// mkdir -p of the folder that holds `path`; a failure is left to the call that needs the
// folder. Works on a fixed buffer so that it cannot throw.
void makeParentFolders(const char* path) noexcept {
    char folder[256];
    if (snprintf(folder, sizeof(folder), "%s", path) >= static_cast<int>(sizeof(folder))) {
        return;
    }
    char* last = strrchr(folder, '/');
    if (last == nullptr || last == folder) {
        return;
    }
    *last = '\0';
    for (char* p = folder + 1;; ++p) {
        if (*p != '/' && *p != '\0') {
            continue;
        }
        const char saved = *p;
        *p = '\0';
        if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
            return;
        }
        if (saved == '\0') {
            return;
        }
        *p = saved;
    }
}

}  // namespace

void makeFileWithMode(const char* path, mode_t mode) noexcept {
    const UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) {
        return;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) != mode) {
        (void)fchmod(fd.get(), mode);
    }
}

int findStoredSection(const char* path, const char* name, SzHashOwner& ret_pairs) {
    const int previous = ZTLIBCErrGet();
    SzHashOwner pairs(ZTLIBCSzHashAlloc(kHashInitialSize));
    if (pairs.get() == nullptr) {
        return -1;
    }
    if (ZTLIBCFileGetSection(path, name, zpe::outPtr(pairs)) < 0) {
        const int code = ZTLIBCErrGet();
        if (code != ZTLIB_ERR_SECTION_NOT_FOUND && code != ZTLIB_ERR_FILE_NOT_FOUND) {
            return -1;
        }
        // Not finding a rule is an answer, not a failure: nothing is recorded for it.
        ZTLIBCErrSetEx(previous, ZPE_LOG_SOURCE, __LINE__);
        return 0;
    }
    ret_pairs.reset(pairs.release());
    return 1;
}

void copyRecordTexts(const ZANTOPERFEVENT_CONF_SETTING& setting, RecordTexts& ret_texts) {
    copyBounded(fieldText(setting.name, sizeof(setting.name)), ret_texts.name,
                sizeof(ret_texts.name));
    copyBounded(fieldText(setting.service, sizeof(setting.service)), ret_texts.service,
                sizeof(ret_texts.service));
    copyBounded(fieldText(setting.hash, sizeof(setting.hash)), ret_texts.hash,
                sizeof(ret_texts.hash));
}

void formatRuleSectionName(const ZANTOPERFEVENT_CONF_SETTING& setting, char* ret_name) {
    // The precision keeps the read inside a service field that lacks its NUL.
    snprintf(ret_name, kSectionNameSize, "%d_%.*s_%d_%d", setting.type,
             static_cast<int>(sizeof(setting.service) - 1), setting.service, setting.resource,
             setting.level);
}

void readSectionIntoRecord(const ZTLIBSZHASH& section, ZANTOPERFEVENT_CONF_SETTING& ret_setting) {
    // Texts longer than their field (a hand-edited file) are cut to the field's size, as
    // snprintf "%s" into the field would cut them.
    copyBounded(valueOrEmpty(section, "name"), ret_setting.name, sizeof(ret_setting.name));
    copyBounded(valueOrEmpty(section, "service"), ret_setting.service, sizeof(ret_setting.service));
    copyBounded(valueOrEmpty(section, "hash"), ret_setting.hash, sizeof(ret_setting.hash));
    ret_setting.type = readSectionNumber(section, "type");
    ret_setting.resource = readSectionNumber(section, "resource");
    ret_setting.level = readSectionNumber(section, "level");
    ret_setting.threshold = readSectionNumber(section, "threshold");
    ret_setting.max_retry = readSectionNumber(section, "max_retry");
    ret_setting.min_check = readSectionNumber(section, "min_check");
    ret_setting.enable = readSectionNumber(section, "enable") == 1 ? 1 : 0;
}

StoreLock::StoreLock(const char* source, int line) noexcept {
    makeParentFolders(kStoreLockPath);
    // Only the store's writers take this lock, and whoever can open the file can hold the
    // lock and stall them, so it is root's alone. Readers of the store take no lock.
    makeFileWithMode(kStoreLockPath, 0600);
    int fd = -1;
    if (ZTLIBCFileLockTimeByFile(kStoreLockPath, 1, kStoreLockWaitSeconds, &fd) != 0) {
        _fd.reset(fd);
        return;
    }
    // The system's log form, with the operation's source name and line.
    syslog(LOG_ERR, "%s:%d ZTLIBCFileLockTimeByFile [%s] failed [%X].", source, line,
           kStoreLockPath, ZTLIBCErrGet());
}

}  // namespace zpe::conf
