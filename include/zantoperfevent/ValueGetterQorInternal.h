#ifndef ZANTOPERFEVENT_VALUE_GETTER_QOR_INTERNAL_H
#define ZANTOPERFEVENT_VALUE_GETTER_QOR_INTERNAL_H

#include <string>

#include <zantoperfevent/ValueGetter.h>
#include <zantoperfevent/export.h>

namespace ZANTO_PERF_EVENT {

// Watches the health of the appliance's own system: how full "/" and "/tmp" are, and the
// crash dumps that programs left behind ("/volume*/@*.core" and "/var/crash/@*.core").
// `_name` is not used.
// Ownership and threads: as for every getter (ValueGetter.h).
class ZPE_EXPORT ValueGetterQorInternal : public ValueGetter {
  public:
    ValueGetterQorInternal(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type);
    ~ValueGetterQorInternal() override;

    // Resource 8 and 9: the used share of "/" and of "/tmp" in percent, -1.0 when the
    // file system's figures cannot be read (logged) or its size is 0. Resource 10: the
    // number of crash dumps, -1.0 when they cannot be listed (logged); on success `_hash`
    // becomes the digest of the dumps' names and modification times. Any other resource
    // gives -1.0 and touches nothing.
    double GetValue() override;
    // The digest of the last successful crash-dump count: 32 lowercase hexadecimal digits,
    // equal exactly when the same files had the same modification times. Empty before.
    std::string GetHash() override;

    std::string _hash;
};

}  // namespace ZANTO_PERF_EVENT

#endif  // ZANTOPERFEVENT_VALUE_GETTER_QOR_INTERNAL_H
