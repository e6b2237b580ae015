#ifndef ZANTOPERFEVENT_VALUE_GETTER_VOLUME_H
#define ZANTOPERFEVENT_VALUE_GETTER_VOLUME_H

#include <string>

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/export.h>

namespace ZANTO_PERF_EVENT {

// The I/O utilisation of the block device behind a volume; `_name` is the volume's path as
// the storage library's space records give it. `_type` is kept but not consulted.
//
// The constructor maps the volume to its block device once, through the storage library
// and the /sys/dev/block link of the device node; when that fails it logs "Get volume
// mapping device fail." and leaves `_device` and `_volumeId` empty. GetValue asks the
// local resource-monitoring service for its current figures and returns the utilisation
// (percent) of the first "SpaceIO" entry whose "device" equals `_device`, or -1.0 when
// the exchange failed or no entry matches. A reply without "data", or whose "success" is
// false, writes "Transmitor get data fail." to standard output.
// Ownership and threads: as for every getter (ValueGetter.h).
class ZPE_EXPORT ValueGetterVolume : public ValueGetter {
  public:
    ValueGetterVolume(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type);
    ~ValueGetterVolume() override;

    double GetValue() override;

    std::string _device;    // kernel name of the block device ("dm-0"), empty when unmapped
    std::string _volumeId;  // the volume's number in decimal, at most 7 characters
};

}  // namespace ZANTO_PERF_EVENT

#endif  // ZANTOPERFEVENT_VALUE_GETTER_VOLUME_H
