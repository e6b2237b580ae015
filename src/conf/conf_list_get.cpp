#include <zantoperfevent/conf.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "conf/conf_store.h"

using zpe::conf::kConfPath;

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

}  // namespace

// Returns a new list of the rules whose section name equals `name` (all rules when `name`
// is null), in the order of the file's sections, or null when there is none. A missing
// file gives null silently. A failure part-way stops the reading and returns the rules
// read before it, having logged the failed call or recorded 0x0200.
extern "C" ZantoPerfEventConfSettingNode* ZANTOPerfEventConfListGet(const char* name) {
    struct stat status;
    if (stat(kConfPath, &status) != 0) {
        return nullptr;
    }
    zpe::SzListOwner sections(ZTLIBCSzListAlloc(zpe::conf::kListInitialSize));
    if (sections.get() == nullptr) {
        ZPE_CONF_ERR_SET(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (ZTLIBCFileEnumSection(kConfPath, zpe::outPtr(sections)) < 0) {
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
            break;
        }
        zpe::conf::ConfList node = allocateNode();
        if (node == nullptr) {
            break;
        }
        if (ZTLIBCFileGetSection(kConfPath, section, zpe::outPtr(pairs)) < 0) {
            ZPE_LOG_ERR("ZTLIBCFileGetSection failed [%X].", ZTLIBCErrGet());
            break;
        }
        zpe::conf::readSectionIntoRecord(*pairs.get(), *node->setting);
        result.append(std::move(node));
    }
    return result.release();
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
