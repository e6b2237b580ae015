#include <zantoperfevent/conf.h>

#include <cstring>

#include "conf/conf_store.h"

using zpe::conf::kConfPath;

namespace {

// Reads the pairs of section `name` as they stand in the file, to be put back unchanged
// if the rule cannot be written again. Logs and returns false when they cannot be read.
bool readOldSection(const char* name, zpe::SzHashOwner& ret_pairs) {
    zpe::SzHashOwner pairs(ZTLIBCSzHashAlloc(zpe::conf::kHashInitialSize));
    if (pairs.get() == nullptr) {
        ZPE_LOG_ERR("ZTLIBCSzHashAlloc failed [%X].", ZTLIBCErrGet());
        return false;
    }
    if (ZTLIBCFileGetSection(kConfPath, name, zpe::outPtr(pairs)) < 0) {
        ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
        return false;
    }
    ret_pairs.reset(pairs.release());
    return true;
}

}  // namespace

// Replaces the rule stored under the record's `name` by the record, stored under the
// section name of its identity fields; a `name` that names no rule adds the record as a
// new rule. Returns 0, or -1: 0x0D00 for a null record, 0x2300 when the new identity is
// another rule's, a log line and the delete's code when the old section cannot be
// removed, a log line and the add's code when the record cannot be added, in which case
// the old section is put back as it was. Check, delete and add run under one hold of the
// store lock, so no other process sees the rule missing or stored twice.
extern "C" int ZANTOPerfEventConfSet(const ZANTOPERFEVENT_CONF_SETTING* setting) {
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
    if (!lock.held()) {
        return -1;
    }
    if (strcmp(newName, oldName) != 0 && ZANTOPerfEventIsConfExisted(newName) != 0) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_SECTION_EXISTS);
        return -1;
    }
    zpe::SzHashOwner oldPairs(nullptr);
    if (ZANTOPerfEventIsConfExisted(oldName) != 0) {
        if (!readOldSection(oldName, oldPairs)) {
            return -1;
        }
        if (zpe::conf::deleteRuleLocked(oldName) != 0) {
            ZPE_LOG_ERR("ZANTOPerfEventConfDelete failed");
            return -1;
        }
    }
    if (zpe::conf::addRuleLocked(*setting) != 0) {
        ZPE_LOG_ERR("ZANTOPerfEventConfAdd failed");
        if (oldPairs.get() != nullptr &&
            ZTLIBCFileAddSection(kConfPath, oldName, oldPairs.get(), zpe::conf::kLineFormat) < 0) {
            ZPE_LOG_ERR("Can not put back the conf of section name [%s] [%X].", oldName,
                        ZTLIBCErrGet());
        }
        return -1;
    }
    return 0;
}
