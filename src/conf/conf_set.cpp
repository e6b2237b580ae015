#include <zantoperfevent/conf.h>

#include <cstring>

#include <zantoutil/exported_call.h>

#include "conf/conf_set_intent.h"
#include "conf/conf_store.h"

using zpe::kRuleFile;

namespace {

// Replaces the stored rule `oldName`, whose pairs are `oldPairs`, by `setting`, as the
// holder of the store lock: records the set, removes the old section, adds the new one and
// clears the record. A writer killed anywhere in between leaves the set to be completed by
// the next change, and readers see the old rule or the new one meanwhile.
int replaceRuleLocked(const ZANTOPERFEVENT_CONF_SETTING& setting, const char* oldName,
                      const ZTLIBSZHASH& oldPairs) {
    if (zpe::conf::writeSetIntentLocked(oldName, setting) != 0) {
        ZPE_LOG_ERR("ZTLIBCFileAddSection [%s] failed [%X].", zpe::conf::kSetIntentPath,
                    ZTLIBCErrGet());
        return -1;
    }
    if (zpe::conf::deleteRuleLocked(oldName) != 0) {
        ZPE_LOG_ERR("ZANTOPerfEventConfDelete failed");
        // Nothing changed in the store; should the record stay, the next change would carry
        // out a set reported as failed.
        (void)zpe::conf::clearSetIntentLocked();
        return -1;
    }
    if (zpe::conf::addRuleLocked(setting) != 0) {
        ZPE_LOG_ERR("ZANTOPerfEventConfAdd failed");
        if (ZTLIBCFileAddSection(kRuleFile, oldName, &oldPairs, zpe::conf::kLineFormat) < 0) {
            // The record stays, so the rule is not lost: the next change stores the new one.
            ZPE_LOG_ERR("Can not put back the conf of section name [%s] [%X].", oldName,
                        ZTLIBCErrGet());
            return -1;
        }
        (void)zpe::conf::clearSetIntentLocked();
        return -1;
    }
    // The set is complete; a record left behind is found complete by the next change,
    // which only clears it.
    if (zpe::conf::clearSetIntentLocked() != 0) {
        ZPE_LOG_ERR("ZTLIBCFileRemoveSection [%s] failed [%X].", zpe::conf::kSetIntentPath,
                    ZTLIBCErrGet());
    }
    return 0;
}

}  // namespace

// Replaces the rule stored under the record's `name` by the record, stored under the
// section name of its identity fields; a `name` that names no rule adds the record as a
// new rule. Returns 0, or -1: 0x0D00 for a null record, 0x2300 when the new identity is
// another rule's, a log line and the core library's code when the old section cannot be
// read, the set cannot be recorded or the old section cannot be removed, a log line and
// the add's code when the record cannot be added, in which case the old section is put
// back as it was. Everything runs under one hold of the store lock, after a set left
// unfinished by a killed writer has been completed; the set itself is recorded durably
// before the old section goes (conf_set_intent.h), so a kill loses no rule.
extern "C" int ZANTOPerfEventConfSet(const ZANTOPERFEVENT_CONF_SETTING* setting) {
    return zpe::guardExportedCall(__func__, -1, [setting] {
        if (setting == nullptr) {
            ZPE_CONF_ERR_SET(ZTLIB_ERR_BAD_PARAMETER);
            return -1;
        }
        char newName[zpe::conf::kSectionNameSize] = {};
        zpe::conf::formatRuleSectionName(*setting, newName);
        zpe::conf::RecordTexts texts;
        zpe::conf::copyRecordTexts(*setting, texts);
        const char* oldName = texts.name;

        const zpe::conf::StoreLock lock(ZPE_LOG_SOURCE, __LINE__);
        if (!lock.held() || zpe::conf::completeSetLocked(ZPE_LOG_SOURCE, __LINE__) != 0) {
            return -1;
        }
        zpe::SzHashOwner pairs(nullptr);
        if (strcmp(newName, oldName) != 0) {
            const int taken = zpe::conf::findStoredSection(kRuleFile, newName, pairs);
            if (taken != 0) {
                if (taken == 1) {
                    ZPE_CONF_ERR_SET(ZTLIB_ERR_SECTION_EXISTS);
                } else {
                    ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
                }
                return -1;
            }
        }
        zpe::SzHashOwner oldPairs(nullptr);
        const int oldStored = zpe::conf::findStoredSection(kRuleFile, oldName, oldPairs);
        if (oldStored < 0) {
            ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
            return -1;
        }
        if (oldStored == 1) {
            return replaceRuleLocked(*setting, oldName, *oldPairs.get());
        }
        // A new rule: one rewrite of the file, which a kill cannot split.
        if (zpe::conf::addRuleLocked(*setting) != 0) {
            ZPE_LOG_ERR("ZANTOPerfEventConfAdd failed");
            return -1;
        }
        return 0;
    });
}
