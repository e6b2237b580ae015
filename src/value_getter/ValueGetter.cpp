#include <zantoperfevent/ValueGetter.h>

#include <utility>

namespace ZANTO_PERF_EVENT {

ValueGetter::ValueGetter(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type)
    : _name(std::move(name)), _type(type) {}

// Defined here so that the virtual table and type information are emitted, and
// exported, from the library.
ValueGetter::~ValueGetter() = default;

std::string ValueGetter::GetHash() {
    return std::string();
}

}  // namespace ZANTO_PERF_EVENT
