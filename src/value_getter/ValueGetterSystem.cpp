#define ZPE_LOG_SOURCE "ValueGetter"
#include <zantoperfevent/ValueGetterSystem.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include "value_getter/ResourceMonitorReply.h"

namespace ZANTO_PERF_EVENT {

namespace {

// The first record of the array `name` of the reply's "data" ("System", "Memory"). An
// absent, null or empty array gives a record whose figures all read as 0; an array or record
// of another JSON type gives no record at all.
std::optional<const Json::Value*> firstRecord(const Json::Value& data, const char* name) {
    const Json::Value* array = zpe::findMember(data, name);
    if (array == nullptr || array->isNull()) {
        return nullptr;
    }
    if (!array->isArray()) {
        return std::nullopt;
    }
    if (array->empty()) {
        return nullptr;
    }
    const Json::Value& record = (*array)[0];
    if (record.isNull()) {
        return nullptr;
    }
    if (!record.isObject()) {
        return std::nullopt;
    }
    return &record;
}

std::optional<int> figureOf(const Json::Value* record, const char* name) {
    return zpe::readFigure(record == nullptr ? nullptr : zpe::findMember(*record, name));
}

double loadAverage(const Json::Value& data, const char* name) {
    const std::optional<const Json::Value*> system = firstRecord(data, "System");
    if (!system) {
        return -1.0;
    }
    const std::optional<int> load = figureOf(*system, name);
    return load ? static_cast<double>(*load) / 100.0 : -1.0;
}

double cpuLoad(const Json::Value& data) {
    const std::optional<const Json::Value*> system = firstRecord(data, "System");
    if (!system) {
        return -1.0;
    }
    const std::optional<int> other = figureOf(*system, "other_load");
    const std::optional<int> sys = figureOf(*system, "system_load");
    const std::optional<int> user = figureOf(*system, "user_load");
    if (!other || !sys || !user) {
        return -1.0;
    }
    // Added in 64 bits: three figures near the limit of int must not overflow.
    return static_cast<double>(int64_t{*other} + int64_t{*sys} + int64_t{*user});
}

double memoryUsage(const Json::Value& data) {
    const std::optional<const Json::Value*> memory = firstRecord(data, "Memory");
    if (!memory) {
        return -1.0;
    }
    const std::optional<int> usage = figureOf(*memory, "real_usage");
    return usage ? static_cast<double>(*usage) : -1.0;
}

}  // namespace

ValueGetterSystem::ValueGetterSystem(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type)
    : ValueGetter(std::move(name), type) {}

ValueGetterSystem::~ValueGetterSystem() = default;

double ValueGetterSystem::GetValue() {
    Json::Value reply;
    const bool exchanged = zpe::requestCurrentFigures(reply);
    if (!zpe::replyCarriesData(reply)) {
        ZPE_LOG_ERR("Transmitor get data fail.");
    }
    // Without a reply there is no measurement: reading the figures of a missing reply as
    // 0 would show an idle machine whenever the service is down.
    const Json::Value* data = zpe::findMember(reply, "data");
    if (!exchanged || data == nullptr || !data->isObject()) {
        return -1.0;
    }
    switch (static_cast<unsigned>(_type)) {
        case ZANTOPERFEVENT_RESOURCE_CPU:
            return cpuLoad(*data);
        case ZANTOPERFEVENT_RESOURCE_LOAD_1MIN:
            return loadAverage(*data, "1min_load");
        case ZANTOPERFEVENT_RESOURCE_LOAD_5MIN:
            return loadAverage(*data, "5min_load");
        case ZANTOPERFEVENT_RESOURCE_LOAD_15MIN:
            return loadAverage(*data, "15min_load");
        case ZANTOPERFEVENT_RESOURCE_MEMORY:
            return memoryUsage(*data);
        default:
            return -1.0;
    }
}

}  // namespace ZANTO_PERF_EVENT
