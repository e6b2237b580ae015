// A C++ user of the installed library: the exported classes, their virtual tables and type
// information must all resolve from the installed files.
#include <zantoperfevent/zantoperfevent.h>

#include <cstdio>
#include <memory>

int main() {
    using namespace ZANTO_PERF_EVENT;
    // A resource the internal-health getter does not measure: -1.0, touching nothing.
    std::unique_ptr<ValueGetter> getter(
        new ValueGetterQorInternal("", ZANTOPERFEVENT_RESOURCE_LOAD_1MIN));
    const bool isInternal = dynamic_cast<ValueGetterQorInternal*>(getter.get()) != nullptr;
    GConfig config;
    const bool ok = getter->GetValue() == -1.0 && isInternal && !config.servIsExist("web");
    std::printf("C++ consumer: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
