/*
 * Takes one measurement and writes it as JSON. measureValue first rules out what cannot be
 * measured, then picks one of three ways to the value, and asks no_value.cpp for a reason if none
 * came. The optional ServiceWatch carries one finding between calls: a measurement that ends with
 * ServiceDown marks it, and later ones that depend on the service skip the wait.
 */
#include "measure.h"

#include <zantoperfevent/ValueGetterQorInternal.h>
#include <zantoperfevent/ValueGetterVolume.h>
#include <zantoperfevent/value_get.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "output.h"
#include "utc_time.h"

namespace zpe::tools {

namespace {

using namespace ZANTO_PERF_EVENT;

// -1.0 is the getters' "no value".
std::optional<double> valueOf(double measured) {
    // An exact comparison suffices for a fixed marker, and 0.0 remains a real value.
    if (measured == -1.0) {
        return std::nullopt;
    }
    return measured;
}

}  // namespace

bool asksResourceMonitor(const KindInfo& kind) {
    return kind.kind == ObjectKind::System || kind.kind == ObjectKind::Volume;
}

Measurement measureValue(const KindInfo& kind, const std::string& name, int resource,
                         ServiceWatch* watch) {
    Measurement result;
    result.unit = unitOf(kind.kind, resource);
    // Comes before the silence check, so that a wrong resource or missing name is reported as such
    // even while the service is down.
    if (findReasonNotToMeasure(kind, name, resource, result.reason)) {
        result.time = std::chrono::system_clock::now();
        return result;
    }
    if (watch != nullptr && watch->silent() && asksResourceMonitor(kind)) {
        // The final true tells the diagnosis not to ask the service again, which would cost the
        // timeout that this branch avoids.
        result.reason = findNoValueReason(kind, name, resource, true);
        result.time = std::chrono::system_clock::now();
        return result;
    }
    try {
        if (kind.kind == ObjectKind::Internal && resource == ZANTOPERFEVENT_RESOURCE_CRASH_DUMP) {
            ValueGetterQorInternal getter(name, ZANTOPERFEVENT_RESOURCE_CRASH_DUMP);
            result.value = valueOf(getter.GetValue());
            if (result.value) {
                result.digest = getter.GetHash();
            }
        } else if (kind.kind == ObjectKind::Volume) {
            // One getter maps the volume and measures it. The library logs a volume that it
            // cannot map as the getter is built: a diagnosis that built a second one would
            // log it again, on every measurement while the volume stays unmapped.
            ValueGetterVolume getter(name, static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(resource));
            result.value = valueOf(getter.GetValue());
            if (!result.value && getter._device.empty()) {
                // Setting the reason here keeps the general diagnosis below from running, and with
                // it the building of a second getter.
                result.reason = volumeWithoutBlockDevice(name);
            }
        } else {
            double value = 0.0;
            // The value is taken over only when the call returns 0; otherwise the initial 0.0
            // would pass for a measurement.
            if (ZANTOPerfEventValueGet(static_cast<int>(kind.kind), name.c_str(), resource,
                                       &value) == 0) {
                result.value = value;
            }
        }
        // Inside the try block, so an exception thrown by the diagnosis also becomes a reason.
        if (!result.value && result.reason.text.empty()) {
            result.reason = findNoValueReason(kind, name, resource);
        }
    } catch (const std::exception& e) {
        // The value may already be set when GetHash throws; without the reset the record would
        // hold a value and a failure together.
        result.value.reset();
        result.reason = {NoValueCause::MeasurementFailed, e.what()};
    }
    if (watch != nullptr && !result.value && result.reason.cause == NoValueCause::ServiceDown) {
        watch->markSilent();
    }
    // Taken last, so it includes the time spent on finding a reason.
    result.time = std::chrono::system_clock::now();
    return result;
}

Json::Value objectToJson(int type, const std::string& object, int resource) {
    Json::Value json(Json::objectValue);
    const KindInfo* kind = kindOfType(type);
    json["kind"] = kind != nullptr ? kind->name : "unknown";
    json["type"] = type;
    json["object"] = object;
    json["resource"] = resourceName(resource);
    json["resource_number"] = resource;
    // The null test must stay first, since measures takes the kind by reference. An unknown type
    // thus gets a null unit instead of a lookup.
    json["unit"] = kind != nullptr && measures(*kind, resource)
                       ? Json::Value(unitSymbol(unitOf(kind->kind, resource)))
                       : Json::Value();
    return json;
}

void addMeasurementToJson(const Measurement& measured, Json::Value& ret_record) {
    addMeasurementToJson(measured.value, measured.time, causeName(measured.reason.cause),
                         measured.reason.text, measured.digest, ret_record);
}

void addMeasurementToJson(const std::optional<double>& value,
                          std::chrono::system_clock::time_point time, const std::string& reasonName,
                          const std::string& reasonText, const std::string& digest,
                          Json::Value& ret_record) {
    // The key is written even without a value, as null, so readers can tell a failed measurement
    // from an absent member.
    ret_record["value"] = value ? valueToJson(*value) : Json::Value();
    ret_record["measured_at"] = formatUtcTime(time);
    if (!value) {
        ret_record["reason"] = reasonName;
        ret_record["reason_text"] = reasonText;
    }
    if (!digest.empty()) {
        ret_record["digest"] = digest;
    }
}

}  // namespace zpe::tools
