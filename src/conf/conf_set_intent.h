#ifndef ZPE_CONF_CONF_SET_INTENT_H
#define ZPE_CONF_CONF_SET_INTENT_H

// The recoverable set. The core library can change the rule file only one section at a
// time, so replacing a rule takes two rewrites, the removal of the old section and the
// addition of the new one, and a writer killed between them would lose the rule. So before
// the removal the set writes the new record durably, as the section "[set]" of its own
// small intent file beside the store, and clears it after the addition:
//
//   /usr/zanto/etc/zantoperfevent.conf.set
//   [set]
//   	from=1_abc_2_3       the section name of the rule being replaced
//   	name=1_abc_2_3       then the new rule's ten pairs, as the store writes them
//   	...
//
// Every change of the store, once it holds the store lock, first completes a set left
// unfinished. Readers take no lock: a reader that finds no rule of a name, while the
// intent names a set to that name whose old rule is already gone, answers from the
// intent. So every reader sees the old rule or the new one, never neither and never both.
//
// An intent is applied only when it is whole: a regular file (opened without following a
// link and without waiting on a FIFO) of one section [set] with every key once, each
// number valid, and the new name the one its fields give. A failing disk or a hand edit
// can leave anything else there, and applying it would change rules that nobody asked to
// change, so the next change moves it aside to zantoperfevent.conf.set.bad, logs why, and
// goes on; readers take it for no set in flight. An intent that cannot be read at all (no
// permission, an I/O error) fails the change and every reader, and stays.

#include <zantoperfevent/conf.h>

#include "conf/conf_store.h"

namespace zpe::conf {

inline constexpr const char* kSetIntentPath = "/usr/zanto/etc/zantoperfevent.conf.set";

// As the holder of the store lock: records the set of `setting` over the rule stored under
// `from`, durably (the core library's rewrite: temporary file, fsync, rename, fsync of the
// folder). The intent file gets the rule file's mode, so that whoever may read the rules
// may read the one in flight. Returns 0, or -1 with the core library's code recorded.
int writeSetIntentLocked(const char* from, const ZANTOPERFEVENT_CONF_SETTING& setting);

// As the holder of the store lock: clears the intent, durably. Returns 0, or -1 with the
// core library's code recorded.
int clearSetIntentLocked();

// As the holder of the store lock: completes a set left unfinished, if any: the old rule
// removed, the new one stored exactly once, the intent cleared. Each step is skipped when
// it is done already, so a completion that is itself killed is completed by the next one.
// An unusable intent is moved aside instead, logged with `source` and `line`.
// Returns 0 (also when no set was pending or an unusable intent was moved aside), or -1,
// logged with `source` and `line`, the intent kept.
int completeSetLocked(const char* source, int line);

// The rule under section name `name` as a reader sees it: the first section of that name
// in the rule file, or the record of a set to that name whose old rule is gone already.
// Returns 1 with `ret_record` filled, 0 when there is none (nothing recorded), -1 when the
// rule file or the intent cannot be read (the core library's code recorded).
int readVisibleRule(const char* name, ZANTOPERFEVENT_CONF_SETTING& ret_record);

// For a listing of the rules whose section name is `name` (all when null), made from the
// rule file's `sections`: the record of a set in flight that the listing must show because
// the file holds neither its old rule nor its new one. Returns 1 with `ret_record` filled,
// 0 when there is none, -1 when the intent cannot be read (the core library's code
// recorded, errno kept).
int findSetInFlight(const char* name, const ZTLIBSZLIST& sections,
                    ZANTOPERFEVENT_CONF_SETTING& ret_record);

// A file's version as its status shows it. Every change of the core library renames a new
// file into place (another inode, a later mtime), so two equal versions of the rule file
// taken around a few reads prove that no change came between them.
struct FileVersion {
    bool exists = false;
    int error = 0;  // the errno of a status query that failed for another reason than ENOENT
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    bool operator==(const FileVersion& other) const noexcept;
};
FileVersion versionOf(const char* path) noexcept;

// How often a reader reads again when a change raced its reads.
inline constexpr int kReadAttempts = 3;

}  // namespace zpe::conf

#endif  // ZPE_CONF_CONF_SET_INTENT_H
