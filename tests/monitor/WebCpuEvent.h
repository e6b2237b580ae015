#ifndef ZPE_TESTS_MONITOR_WEB_CPU_EVENT_H
#define ZPE_TESTS_MONITOR_WEB_CPU_EVENT_H

// The event of the rule 3_web_0_1 (the cpu of the service web, level 1, at or above 50 %,
// 3 checks 10 s apart), which the tests of the events' texts and of the fleet's alerts
// that repeat them share.

#include <optional>
#include <string>

#include "events.h"

namespace zpe::test {

inline monitor::Event webCpuEvent(monitor::EventType type, const std::string& appliance,
                                  std::optional<double> value) {
    monitor::Event event;
    event.type = type;
    event.appliance = appliance;
    event.rule = "3_web_0_1";
    event.kind = "service";
    event.object = "web";
    event.resource = "cpu";
    event.level = 1;
    event.value = value;
    event.threshold = 50;
    event.unit = "%";
    event.description = "the front end";
    event.displayName = "Web server";
    event.maxRetry = 3;
    event.minCheck = 10;
    return event;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_MONITOR_WEB_CPU_EVENT_H
