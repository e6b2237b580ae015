#ifndef ZPE_TOOLS_OBJECTS_H
#define ZPE_TOOLS_OBJECTS_H

// The kinds of watched object and the resources, as the tool and the monitor see them.
// A rule's `type` chooses the kind of object, its `service` is the object's name and its
// `resource` the resource:
//
//   type  kind      object name                 resources
//   0     system    not used                    cpu load1 load5 load15 memory
//   1     volume    the volume's path           any (the volume's I/O utilisation)
//   2     lun       the LUN's name              lun-first lun-second
//   3     service   the service's name          cpu memory disk-io
//   4     internal  not used                    root tmp crash-dump

#include <zantoperfevent/ValueGetter.h>

#include <string>
#include <string_view>
#include <vector>

namespace zpe::tools {

enum class ObjectKind { System = 0, Volume = 1, Lun = 2, Service = 3, Internal = 4 };

struct KindInfo {
    ObjectKind kind;
    const char* name;
    bool needsName;              // the object's name selects what is measured
    bool anyResource;            // measures the same whatever the resource
    std::vector<int> resources;  // what it measures, unless anyResource
};

const std::vector<KindInfo>& allKinds();
// The kind that a rule's `type` chooses, or null for a type the tool does not know.
const KindInfo* kindOfType(int type);
const KindInfo& kindInfo(ObjectKind kind);
// A kind by its name or its number; throws UsageError naming `what`.
const KindInfo& parseKind(std::string_view text, const std::string& what);

// A resource by its name (cpu, load1, ..., crash-dump) or its number 0 to 10; throws
// UsageError naming `what`.
int parseResource(std::string_view text, const std::string& what);
// A resource of `kind`: as parseResource, and "any" too for a kind that measures the same
// whatever the resource (a volume), standing for disk-io, which its rules hold.
int parseResourceOf(const KindInfo& kind, std::string_view text, const std::string& what);
// The resource's name, or its number in decimal when it has none.
std::string resourceName(int resource);
// "cpu, load1, load5" for the kind's resources; "any" for a volume.
std::string resourceList(const KindInfo& kind);
bool measures(const KindInfo& kind, int resource);

// Checks that `name` and `resource` make sense for `kind`: the name is given where the
// kind needs one and absent where it has none, the resource is one it measures. Throws
// UsageError.
void checkObject(const KindInfo& kind, const std::string& name, int resource);

// "system", "volume /volume1", "service web".
std::string describeObject(const KindInfo& kind, const std::string& name);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_OBJECTS_H
