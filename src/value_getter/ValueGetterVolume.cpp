#define ZPE_LOG_SOURCE "ValueGetter"
#include <zantoperfevent/ValueGetterVolume.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <zantoclient/platform_owners.h>
#include <zantoplatform/storage.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include "value_getter/ResourceMonitorReply.h"

namespace ZANTO_PERF_EVENT {

namespace {

// The kernel name of the block device node at `devicePath`: the last component of the
// target of its /sys/dev/block link ("../../devices/virtual/block/dm-0" gives "dm-0").
std::optional<std::string> kernelNameOfNode(const char* devicePath) {
    struct stat st {};
    if (stat(devicePath, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    char link[1024];
    std::snprintf(link, sizeof(link), "/sys/dev/block/%llu:%llu",
                  static_cast<unsigned long long>(major(st.st_rdev)),
                  static_cast<unsigned long long>(minor(st.st_rdev)));
    char target[1024] = {};
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    const char* slash = std::strrchr(target, '/');
    return std::string(slash == nullptr ? target : slash + 1);
}

}  // namespace

ValueGetterVolume::ValueGetterVolume(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type)
    : ValueGetter(std::move(name), type) {
    zpe::SpaceInfoOwner spaces;
    bool mapped = false;
    if (ZANTOSpaceInfoEnum(ZANTO_SPACE_INFO_MOUNTED, zpe::outPtr(spaces)) >= 0) {
        // The first record of this volume whose node leads to a kernel name wins; records
        // of the same path that do not are passed over.
        for (const ZANTO_SPACE_INFO* space = spaces.get(); space != nullptr; space = space->next) {
            if (_name != space->szVolPath) {
                continue;
            }
            std::optional<std::string> device = kernelNameOfNode(space->szDevPath);
            if (!device) {
                continue;
            }
            _device = std::move(*device);
            char volumeId[8];
            std::snprintf(volumeId, sizeof(volumeId), "%d", ZANTOVolIDParse(space->szVolPath));
            _volumeId = volumeId;
            mapped = true;
            break;
        }
    }
    if (!mapped) {
        ZPE_LOG_ERR("Get volume mapping device fail.");
    }
}

ValueGetterVolume::~ValueGetterVolume() = default;

double ValueGetterVolume::GetValue() {
    Json::Value reply;
    const bool exchanged = zpe::requestCurrentFigures(reply);
    if (!zpe::replyCarriesData(reply)) {
        // Reported on standard output, not in the log, with no line end.
        std::fputs("Transmitor get data fail.", stdout);
        std::fflush(stdout);
    }
    const Json::Value* data = zpe::findMember(reply, "data");
    const Json::Value* spaceIo = data == nullptr ? nullptr : zpe::findMember(*data, "SpaceIO");
    if (!exchanged || spaceIo == nullptr || !spaceIo->isArray()) {
        return -1.0;
    }
    for (const Json::Value& entry : *spaceIo) {
        if (!entry.isObject()) {
            continue;
        }
        // A missing or null "device" reads as the empty text; one of another type names
        // nothing.
        const Json::Value* device = zpe::findMember(entry, "device");
        const bool named = device != nullptr && !device->isNull();
        if (named && !device->isString()) {
            continue;
        }
        if ((named ? device->asString() : std::string()) != _device) {
            continue;
        }
        const std::optional<int> utilization =
            zpe::readFigure(zpe::findMember(entry, "utilization"));
        return utilization ? static_cast<double>(*utilization) : -1.0;
    }
    return -1.0;
}

}  // namespace ZANTO_PERF_EVENT
