#include <zantoperfevent/conf.h>

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include <zantoutil/exported_call.h>

#include "conf/conf_set_intent.h"
#include "conf/conf_store.h"

using zpe::kRuleFile;

namespace {

// The result under construction, in the order of the sections. Whatever is appended is
// freed with it unless it is released to the caller.
class ResultList {
  public:
    void append(zpe::conf::ConfList node) noexcept {
        ZantoPerfEventConfSettingNode* raw = node.release();
        if (_tail == nullptr) {
            _head.reset(raw);
        } else {
            _tail->next = raw;
        }
        _tail = raw;
    }
    ZantoPerfEventConfSettingNode* release() noexcept { return _head.release(); }

  private:
    zpe::conf::ConfList _head;
    ZantoPerfEventConfSettingNode* _tail = nullptr;
};

// A node that owns a zeroed record, or null (0x0200 recorded) when either cannot be had.
zpe::conf::ConfList allocateNode() {
    auto* raw =
        static_cast<ZantoPerfEventConfSettingNode*>(malloc(sizeof(ZantoPerfEventConfSettingNode)));
    if (raw == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    raw->next = nullptr;
    raw->setting = nullptr;
    zpe::conf::ConfList node(raw);
    // Zeroed, so that a key missing from a hand-edited section reads as empty text or 0.
    raw->setting =
        static_cast<ZANTOPERFEVENT_CONF_SETTING*>(calloc(1, sizeof(ZANTOPERFEVENT_CONF_SETTING)));
    if (raw->setting == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return node;
}

// One listing of the rule file as it stands. `ret_settled` is false when the listing may
// have missed a rule that a set moved while it read: the file changed meanwhile and no set
// in flight was found to account for it.
ZantoPerfEventConfSettingNode* listRulesOnce(const char* name, bool& ret_settled) {
    ret_settled = true;
    const zpe::conf::FileVersion before = zpe::conf::versionOf(kRuleFile);
    if (!before.exists) {
        if (before.error != 0) {
            // A file that may be there but cannot be seen is no empty store.
            ZPE_LOG_ERR("Can not read [%s]: %s.", kRuleFile, zpe::errnoText(before.error).text);
            ZPE_CONF_ERR_SET(ZTLIB_ERR_IO);
            errno = before.error;
        }
        return nullptr;
    }
    zpe::SzListOwner sections(ZTLIBCSzListAlloc(zpe::conf::kListInitialSize));
    if (sections.get() == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (ZTLIBCFileEnumSection(kRuleFile, zpe::outPtr(sections)) < 0) {
        ZPE_LOG_ERR("ZTLIBCFileEnumSection failed [%X].", ZTLIBCErrGet());
        return nullptr;
    }

    ResultList result;
    for (int i = 0; i < sections.get()->nItem; ++i) {
        const char* section = ZTLIBCSzListGet(sections.get(), i);
        if (section == nullptr || (name != nullptr && strcmp(name, section) != 0)) {
            continue;
        }
        zpe::SzHashOwner pairs(ZTLIBCSzHashAlloc(zpe::conf::kHashInitialSize));
        if (pairs.get() == nullptr) {
            ZPE_LOG_ERR("ZTLIBCSzHashAlloc failed [%X].", ZTLIBCErrGet());
            return result.release();
        }
        zpe::conf::ConfList node = allocateNode();
        if (node == nullptr) {
            return result.release();
        }
        if (ZTLIBCFileGetSection(kRuleFile, section, zpe::outPtr(pairs)) < 0) {
            ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
            return result.release();
        }
        zpe::conf::readSectionIntoRecord(*pairs.get(), *node->setting);
        result.append(std::move(node));
    }

    // A set between the removal of its old rule and the addition of its new one: the
    // listing shows the new one, where the addition will put it, at the end.
    ZANTOPERFEVENT_CONF_SETTING inFlight;
    const int pending = zpe::conf::findSetInFlight(name, *sections.get(), inFlight);
    if (pending < 0) {
        const int err = errno;
        ZPE_LOG_ERR("Can not read [%s] [%X].", zpe::conf::kSetIntentPath, ZTLIBCErrGet());
        errno = err;
        return result.release();
    }
    if (pending == 1) {
        zpe::conf::ConfList node = allocateNode();
        if (node != nullptr) {
            memcpy(node->setting, &inFlight, sizeof(inFlight));
            result.append(std::move(node));
        }
        return result.release();
    }
    ret_settled = zpe::conf::versionOf(kRuleFile) == before;
    return result.release();
}

}  // namespace

// Returns a new list of the rules whose section name equals `name` (all rules when `name`
// is null), in the order of the file's sections, or null when there is none. A missing
// file gives null silently; one that cannot be looked at (a folder that may not be
// searched) gives null with a log line and 0x0400 recorded, errno telling why. A failure part-way
// stops the reading and returns the rules read before it, having logged the failed call or recorded
// 0x0200. The new rule of a set in flight, whose old rule is gone already, is listed last. Takes no
// lock: a listing that a change raced is read again, at most kReadAttempts times in all.
extern "C" ZantoPerfEventConfSettingNode* ZANTOPerfEventConfListGet(const char* name) {
    ZantoPerfEventConfSettingNode* const failed = nullptr;
    return zpe::guardExportedCall(__func__, failed, [name] {
        for (int attempt = 1;; ++attempt) {
            bool settled = true;
            zpe::conf::ConfList list(listRulesOnce(name, settled));
            if (settled || attempt == zpe::conf::kReadAttempts) {
                return list.release();
            }
        }
    });
}

// Frees every node of `list` and the record that each holds. A null list is ignored.
extern "C" void ZANTOPerfEventConfListFree(ZantoPerfEventConfSettingNode* list) {
    while (list != nullptr) {
        ZantoPerfEventConfSettingNode* next = list->next;
        ZANTOPerfEventConfFree(list->setting);
        free(list);
        list = next;
    }
}
