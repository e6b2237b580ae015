#ifndef ZPE_TOOLS_MEASURE_H
#define ZPE_TOOLS_MEASURE_H

// One measurement of one resource of one object, as the tool's commands take it: the
// value with its unit and time, or the reason why there is none.

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "no_value.h"
#include "objects.h"
#include "units.h"

namespace zpe::tools {

struct Measurement {
    std::optional<double> value;  // none: see reason
    NoValueReason reason;         // why there is no value; meaningless with a value
    Unit unit = Unit::Count;
    std::string digest;  // crash dumps: the digest of the dump list that was counted
    std::chrono::system_clock::time_point time;  // when the measurement ended
};

// Whether the kind's getters ask the resource-monitoring service (system and volume).
bool asksResourceMonitor(const KindInfo& kind);

// What the measurements of one round have seen of the resource-monitoring service, shared
// by the round's threads. A service that accepts requests and never answers costs each
// request its whole timeout: once one measurement has found it silent, the others of the
// round take that for their answer instead of waiting again, so that a hung service bounds
// the round to about one timeout however many rules ask it.
class ServiceWatch {
  public:
    bool silent() const { return _silent.load(std::memory_order_relaxed); }
    void markSilent() { _silent.store(true, std::memory_order_relaxed); }

  private:
    std::atomic<bool> _silent{false};
};

// Measures now through the library's value call, as a C caller would, unless a reason not
// to measure stands in the way (see findReasonNotToMeasure); finds the reason of a missing
// value. Crash dumps are counted by their getter, whose digest belongs to the same count.
// Blocks about 3 s for a service's cpu and disk-io, and up to twice the request channel's
// timeout for a silent resource-monitoring service unless `watch` has seen it silent. Safe
// from several threads at once.
Measurement measureValue(const KindInfo& kind, const std::string& name, int resource,
                         ServiceWatch* watch = nullptr);

// The members that say what a record is about, the same in every JSON document of the
// tool: "kind" (its name, "unknown" for a type the tool does not know), "type" (its
// number), "object", "resource" (its name), "resource_number" and "unit" (null when the
// kind does not measure the resource).
Json::Value objectToJson(int type, const std::string& object, int resource);

// Adds "value" (null for no value), "measured_at", and "reason" (causeName) and
// "reason_text" for no value, "digest" for a crash-dump count.
void addMeasurementToJson(const Measurement& measured, Json::Value& ret_record);
// The same from a measurement's parts, as a round's model keeps them: the value, when it
// was taken, the reason's name and sentence (for no value) and the digest (or empty).
void addMeasurementToJson(const std::optional<double>& value,
                          std::chrono::system_clock::time_point time, const std::string& reasonName,
                          const std::string& reasonText, const std::string& digest,
                          Json::Value& ret_record);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_MEASURE_H
