// Service configuration: one key-value file per service,
// "/usr/zanto/etc/zantoservice.d/<service>.cfg":
//
//   displayname=backup:title      once; usually a "section:key" reference into the texts
//   cgroup=backup                 repeatable, in order; below the cpuacct and memory roots
//   cgroup=backup/worker

#include <cerrno>

#include <zantoutil/path.h>
#include <zantoutil/read_file.h>
#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

constexpr char kServiceConfigDir[] = "/usr/zanto/etc/zantoservice.d/";
constexpr size_t kMaxServiceFileBytes = 64u << 10;

// A control-group name must stay below the hierarchy's root: not absolute, no "..".
bool isRelativeCgroupPath(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    while (!path.empty()) {
        const size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return true;
}

// Reads the service's file. Returns 0, or an error code (ZTLIB_ERR_SERVICE_NOT_FOUND when
// the service has no file).
int readServiceFileOf(const char* service, std::string* ret_text) {
    // A service name is one path component of the configuration folder.
    if (!zpe::isPathComponent(service)) {
        return ZTLIB_ERR_BAD_PARAMETER;
    }
    const std::string path = std::string(kServiceConfigDir) + service + ".cfg";
    struct stat st {};
    const int err = zpe::readFileBounded(path.c_str(), kMaxServiceFileBytes, zpe::OverCap::kFail,
                                         *ret_text, &st);
    if (err == ENOENT) {
        return ZTLIB_ERR_SERVICE_NOT_FOUND;
    }
    return err == 0 ? 0 : zpe::core::codeOfErrno(err);
}

// The same, recording the error: false on failure.
bool readServiceFile(const char* service, std::string* ret_text) {
    if (const int code = readServiceFileOf(service, ret_text)) {
        ZPLAT_CORE_FAIL(code);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int ZTLIBServicecfgDisplayNameGet(const char* service, char* buf, int size) {
    if (ZPLAT_FAULT_HIT("ZTLIBServicecfgDisplayNameGet")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (service == nullptr || buf == nullptr || size <= 0) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return zpe::core::callGuarded(-1, [&] {
        std::string text;
        if (!readServiceFile(service, &text)) {
            return -1;
        }
        std::string_view displayName;
        if (!zpe::core::findKeyValue(text, "displayname", &displayName)) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_KEY_NOT_FOUND);
            return -1;
        }
        zpe::copyBounded(displayName, buf, static_cast<size_t>(size));
        return 0;
    });
}

extern "C" int ZTLIBServicecfgInfoGet(const char* service, int entryKind, ZTLIBSZLIST** list) {
    if (ZPLAT_FAULT_HIT("ZTLIBServicecfgInfoGet")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_IO);
        return -1;
    }
    if (service == nullptr || entryKind != ZTLIB_SERVICECFG_ENTRY_CGROUPS || list == nullptr ||
        *list == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return zpe::core::callGuarded(-1, [&] {
        std::string text;
        if (!readServiceFile(service, &text)) {
            return -1;
        }
        int count = 0;
        bool failed = false;
        zpe::core::forEachLine(text, [&](std::string_view line) {
            std::string_view key;
            std::string_view value;
            if (failed || !zpe::core::parseKeyValueLine(line, &key, &value) || key != "cgroup" ||
                !isRelativeCgroupPath(value)) {
                return;
            }
            if (ZTLIBCSzListPush(list, std::string(value).c_str()) < 0) {
                failed = true;  // the push recorded its code
                return;
            }
            ++count;
        });
        return failed ? -1 : count;
    });
}
