/*
 * Takes one reading of a resource and hands it back through a status code and an output pointer.
 * The entry point checks its arguments, then a getter chosen by object type is built, asked once
 * and destroyed within the same call, so no getter is kept between calls. Failures travel as -1.0
 * until the entry point turns them into a -1 status.
 */
#include <zantoperfevent/ValueGetterLun.h>
#include <zantoperfevent/ValueGetterQorInternal.h>
#include <zantoperfevent/ValueGetterService.h>
#include <zantoperfevent/ValueGetterSystem.h>
#include <zantoperfevent/ValueGetterVolume.h>
#include <zantoperfevent/value_get.h>

#include <memory>
#include <string>
#include <utility>

#include <zantoutil/exported_call.h>

namespace {

using namespace ZANTO_PERF_EVENT;

// False for an unknown type as well, which makeGetter later rejects by returning null.
bool needsObjectName(int type) {
    return type == ZANTOPERFEVENT_OBJECT_VOLUME || type == ZANTOPERFEVENT_OBJECT_LUN ||
           type == ZANTOPERFEVENT_OBJECT_SERVICE;
}

std::unique_ptr<ValueGetter> makeGetter(int type, std::string object,
                                        ZANTOPERFEVENT_RESOURCE_TYPE resource) {
    switch (type) {
        case ZANTOPERFEVENT_OBJECT_SYSTEM:
            return std::make_unique<ValueGetterSystem>(std::move(object), resource);
        case ZANTOPERFEVENT_OBJECT_VOLUME:
            return std::make_unique<ValueGetterVolume>(std::move(object), resource);
        case ZANTOPERFEVENT_OBJECT_LUN:
            return std::make_unique<ValueGetterLun>(std::move(object), resource);
        case ZANTOPERFEVENT_OBJECT_SERVICE:
            return std::make_unique<ValueGetterService>(std::move(object), resource);
        case ZANTOPERFEVENT_OBJECT_INTERNAL:
            return std::make_unique<ValueGetterQorInternal>(std::move(object), resource);
        default:
            return nullptr;
    }
}

double measure(int type, const char* object, int resource) {
    // A std::string must not be built from a null pointer, so a missing name becomes empty text.
    const std::unique_ptr<ValueGetter> getter = makeGetter(
        type, object != nullptr ? object : "", static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(resource));
    return getter != nullptr ? getter->GetValue() : -1.0;
}

}  // namespace

int ZANTOPerfEventValueGet(int type, const char* object, int resource, double* ret_value) {
    // The null test must precede object[0]. A volume with "" fails here, while a system request
    // may pass null.
    if (ret_value == nullptr || resource < ZANTOPERFEVENT_RESOURCE_CPU ||
        resource > ZANTOPERFEVENT_RESOURCE_CRASH_DUMP ||
        (needsObjectName(type) && (object == nullptr || object[0] == '\0'))) {
        return -1;
    }
    const double value = zpe::guardExportedCall("ZANTOPerfEventValueGet", -1.0,
                                                [&] { return measure(type, object, resource); });
    // -1.0 is the getters' "no value"; no resource measures below zero, and a NaN is no
    // measurement either.
    if (!(value >= 0.0)) {
        // *ret_value stays untouched on failure; a reading of 0.0 passes as valid.
        return -1;
    }
    *ret_value = value;
    return 0;
}
