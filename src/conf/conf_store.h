#ifndef ZPE_CONF_CONF_STORE_H
#define ZPE_CONF_CONF_STORE_H

// Internals shared by the rule store's operations: the file and its store lock, the rule
// section name, and the reading of a section into a record.

#include <zantoperfevent/conf.h>

#include <stddef.h>
#include <sys/types.h>

#include <memory>

#include <zantoclient/platform_owners.h>
#include <zantoplatform/ztlib.h>
#include <zantoutil/fixed_paths.h>
#include <zantoutil/log.h>

// Records `code` with the calling file's source name and line, as every store failure does.
#define ZPE_CONF_ERR_SET(code) ZTLIBCErrSetEx((code), ZPE_LOG_SOURCE, __LINE__)

namespace zpe::conf {

// Serialises the check-and-change of add, delete and set across processes. It is not the
// core library's own lock file of the configuration file, which each of its changes takes
// and releases inside the call, so holding this one around those calls cannot deadlock.
inline constexpr const char* kStoreLockPath = "/usr/zanto/etc/zantoperfevent.conf.lock";
// Generous, because the core library's lock polls rather than queues its waiters: behind a
// burst of changes from several processes one waiter can be passed over again and again,
// and a change should fail only when the store is stuck, not when it is busy.
inline constexpr int kStoreLockWaitSeconds = 30;
inline constexpr const char* kLineFormat = "\t%s=%s\n";
inline constexpr int kListInitialSize = 512;
inline constexpr int kHashInitialSize = 1024;
inline constexpr size_t kSectionNameSize = 4096;

// Bounded copies of a caller's record texts: a field that lacks its terminating NUL is cut
// at the field's last byte instead of being read past its end.
struct RecordTexts {
    char name[sizeof(ZANTOPERFEVENT_CONF_SETTING::name)];
    char service[sizeof(ZANTOPERFEVENT_CONF_SETTING::service)];
    char hash[sizeof(ZANTOPERFEVENT_CONF_SETTING::hash)];
};
void copyRecordTexts(const ZANTOPERFEVENT_CONF_SETTING& setting, RecordTexts& ret_texts);

// Formats the rule section name "%d_%s_%d_%d" of type, service, resource and level into
// `ret_name`, a zeroed buffer of kSectionNameSize bytes.
void formatRuleSectionName(const ZANTOPERFEVENT_CONF_SETTING& setting, char* ret_name);

// Fills `ret_setting` from a section's pairs. A missing key leaves its field empty or 0.
void readSectionIntoRecord(const ZTLIBSZHASH& section, ZANTOPERFEVENT_CONF_SETTING& ret_setting);

// Owns a list of rules (and so every node and record in it).
using ConfList = Owned<ZantoPerfEventConfSettingNode, ZANTOPerfEventConfListFree>;

// The exclusive store lock, held for the guard's life. Creates the configuration file's
// folder when missing, so that the first add on a fresh system can take the lock, and the
// lock file with mode 0600 (an existing one is brought to it). When the
// lock cannot be taken within kStoreLockWaitSeconds, held() is false, the core library's
// code stays recorded, and the failure is logged as coming from `source` at `line` (the
// calling operation), which then fails. Never take it twice in one process: two flocks of
// the same file on two descriptors exclude each other even within one process.
class StoreLock {
  public:
    StoreLock(const char* source, int line) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool held() const noexcept { return _fd.valid(); }

  private:
    LockedFd _fd;
};

// The first section of name `name` in the section file at `path`, fetched through the core
// library's name index, without listing the other sections. Returns 1 with its pairs in
// `ret_pairs`, 0 when the file or the section is missing (the recorded code is left as it
// was), -1 when the file cannot be read or the hash cannot be had (the core library's code
// recorded).
int findStoredSection(const char* path, const char* name, SzHashOwner& ret_pairs);

// Creates the file at `path` with `mode` when it is missing, and brings an existing regular
// file of the caller's own to `mode`; never follows a symbolic link and never blocks on a
// FIFO. A failure is left to the call that uses the file.
void makeFileWithMode(const char* path, mode_t mode) noexcept;

// The check-and-change of add and delete, for callers that hold the store lock. They
// record and log exactly as ZANTOPerfEventConfAdd and ZANTOPerfEventConfDelete do. The add
// leaves the existence check to the core library, which makes it under its change lock on
// the text that it is about to extend, and refuses an existing name with 0x2300.
int addRuleLocked(const ZANTOPERFEVENT_CONF_SETTING& setting);
int deleteRuleLocked(const char* name);

}  // namespace zpe::conf

#endif  // ZPE_CONF_CONF_STORE_H
