#ifndef ZANTOPERFEVENT_VALUE_GETTER_SERVICE_H
#define ZANTOPERFEVENT_VALUE_GETTER_SERVICE_H

#include <string>
#include <vector>

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/export.h>

namespace ZANTO_PERF_EVENT {

// Measures a service's CPU, memory or storage I/O through the control groups that the
// service configuration names for it. The constructor looks the groups up once.
// GetValue:
// - ZANTOPERFEVENT_RESOURCE_CPU: the groups' CPU use over 3 s, in percent of all
//   configured processors (blocks about 3 s);
// - ZANTOPERFEVENT_RESOURCE_MEMORY: the sum of the groups' "rss" (on version 2, "anon"), in
//   MiB (no pause);
// - ZANTOPERFEVENT_RESOURCE_DISK_IO: the larger of the summed read and write rates of the
//   groups' processes over 3 s, in MiB/s (blocks about 3 s);
// - -1.0 for any other resource, and for every resource of a service that the
//   configuration does not know; a known service without groups measures 0.0.
// Nothing is logged.
// Ownership and threads: as for every getter (ValueGetter.h).
class ZPE_EXPORT ValueGetterService : public ValueGetter {
  public:
    ValueGetterService(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type);
    ~ValueGetterService() override;

    double GetValue() override;

    // The service's control-group names, in the configuration's order; each is a path below
    // the roots of the cpuacct and memory hierarchies, or of the unified hierarchy.
    std::vector<std::string> _cgroups;

    // The number of configured processors, set while the library loads.
    static int _numProcs;

  private:
    // Whether the configuration lookup of the constructor succeeded.
    bool _known = false;
};

}  // namespace ZANTO_PERF_EVENT

#endif  // ZANTOPERFEVENT_VALUE_GETTER_SERVICE_H
