// An event's fields through each of their forms: the JSON and back, the environment of
// --notify-exec, the journal's fields and the alert's labels, all from one table.

#include "event_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "events.h"

namespace {

using zpe::monitor::Event;
using zpe::monitor::EventType;

using Clock = std::chrono::system_clock;

// A cleared rule with every optional field set: nothing of it may be lost on the way.
Event fullEvent() {
    Event event;
    event.type = EventType::Cleared;
    event.time = Clock::time_point(std::chrono::milliseconds(1798245208483));
    event.since = Clock::time_point(std::chrono::milliseconds(1798245108000));
    event.appliance = "appl1";
    event.rule = "3_web_0_1";
    event.kind = "service";
    event.object = "web";
    event.resource = "cpu";
    event.level = 2;
    event.value = 12.5;
    event.threshold = 50;
    event.crossedThreshold = 40;
    event.unit = "%";
    event.reason = "the service does not run";
    event.reasonCode = "not_running";
    event.description = "the web server\nsecond line";
    event.displayName = "Web Server";
    event.severity = "page";
    event.maxRetry = 3;
    event.minCheck = 30;
    event.runbookUrl = "https://runbooks/cpu";
    event.generatorUrl = "https://appl1:9464/#rule=3_web_0_1";
    return event;
}

// A rule without a value and without its optional fields.
Event bareEvent() {
    Event event = fullEvent();
    event.type = EventType::NoValue;
    event.value.reset();
    event.crossedThreshold.reset();
    event.displayName.clear();
    event.runbookUrl.clear();
    event.generatorUrl.clear();
    return event;
}

Event serviceEvent() {
    Event event;
    event.type = EventType::ServiceDown;
    event.time = event.since = Clock::time_point(std::chrono::seconds(1798245208));
    event.appliance = "appl1";
    event.severity = "critical";
    return event;
}

std::map<std::string, std::string> byName(const std::vector<std::string>& assignments) {
    std::map<std::string, std::string> fields;
    for (const std::string& assignment : assignments) {
        const size_t equals = assignment.find('=');
        fields[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
    return fields;
}

// Every member that the JSON writes reads back to an event whose JSON is the same.
TEST(EventFieldsTest, JsonReadsBackToTheSameEvent) {
    for (const Event& event : {fullEvent(), bareEvent(), serviceEvent()}) {
        const Json::Value json = zpe::monitor::eventToJson(event);
        const std::optional<Event> back = zpe::monitor::eventFromJson(json);
        ASSERT_TRUE(back.has_value()) << json.toStyledString();
        EXPECT_EQ(zpe::monitor::eventToJson(*back), json);
        EXPECT_EQ(back->time, event.time);
        EXPECT_EQ(back->since, event.since);
        EXPECT_EQ(back->reason, event.reason);
    }
    const Json::Value bare = zpe::monitor::eventToJson(bareEvent());
    EXPECT_TRUE(bare.isMember("value") && bare["value"].isNull());
    for (const char* absent : {"crossed_threshold", "display_name", "runbook_url"}) {
        EXPECT_FALSE(bare.isMember(absent)) << absent;
    }
    const Json::Value service = zpe::monitor::eventToJson(serviceEvent());
    for (const char* absent : {"rule", "level", "value", "severity"}) {
        EXPECT_FALSE(service.isMember(absent)) << absent;
    }
}

// Each field under its name in the environment and in the journal, with its text.
TEST(EventFieldsTest, EachFieldUnderItsNameInTheEnvironmentAndTheJournal) {
    const Event event = fullEvent();
    const auto environment =
        byName(zpe::monitor::environmentFields(zpe::monitor::eventToJson(event)));
    const auto journal = byName(zpe::monitor::journalFields(event));
    const struct {
        const char* variable;  // null: not in the environment
        const char* journal;   // null: not in the journal
        std::string text;
    } cases[] = {
        {"ZPE_EVENT", "ZPE_EVENT", "cleared"},
        {"ZPE_TIME", nullptr, "2026-12-26T00:33:28.483Z"},
        {"ZPE_APPLIANCE", "ZPE_APPLIANCE", "appl1"},
        {"ZPE_RULE", "ZPE_RULE", "3_web_0_1"},
        {"ZPE_KIND", "ZPE_KIND", "service"},
        {"ZPE_OBJECT", "ZPE_OBJECT", "web"},
        {"ZPE_RESOURCE", "ZPE_RESOURCE", "cpu"},
        {"ZPE_LEVEL", "ZPE_LEVEL", "2"},
        {"ZPE_VALUE", "ZPE_VALUE", "12.5"},
        {"ZPE_THRESHOLD", "ZPE_THRESHOLD", "50"},
        {"ZPE_CROSSED_THRESHOLD", "ZPE_CROSSED_THRESHOLD", "40"},
        {"ZPE_UNIT", "ZPE_UNIT", "%"},
        {"ZPE_SEVERITY", "ZPE_SEVERITY", "page"},
        {"ZPE_REASON", "ZPE_REASON", "not_running"},
        {"ZPE_REASON_TEXT", "ZPE_REASON_TEXT", "the service does not run"},
        {"ZPE_DESCRIPTION", "ZPE_DESCRIPTION", "the web server\nsecond line"},
        {"ZPE_DISPLAY_NAME", "ZPE_DISPLAY_NAME", "Web Server"},
        {"ZPE_MESSAGE", "MESSAGE", zpe::monitor::eventMessage(event)},
        {"ZPE_DETAILS", "ZPE_DETAILS", zpe::monitor::eventDetails(event)},
        {"ZPE_RUNBOOK_URL", "ZPE_RUNBOOK_URL", "https://runbooks/cpu"},
        {"ZPE_GENERATOR_URL", nullptr, "https://appl1:9464/#rule=3_web_0_1"},
    };
    size_t variables = 0;
    size_t journalNames = 0;
    for (const auto& c : cases) {
        if (c.variable != nullptr) {
            ++variables;
            const auto found = environment.find(c.variable);
            ASSERT_NE(found, environment.end()) << c.variable;
            EXPECT_EQ(found->second, c.text) << c.variable;
        }
        if (c.journal != nullptr) {
            ++journalNames;
            const auto found = journal.find(c.journal);
            ASSERT_NE(found, journal.end()) << c.journal;
            EXPECT_EQ(found->second, c.text) << c.journal;
        }
    }
    // Nothing beyond the fields above.
    EXPECT_EQ(environment.size(), variables);
    EXPECT_EQ(journal.size(), journalNames);

    // The watcher's events carry no rule; a rule's field left empty stays in the journal
    // (empty), an optional one leaves it.
    const auto service = byName(zpe::monitor::journalFields(serviceEvent()));
    EXPECT_EQ(service.count("ZPE_RULE"), 0U);
    EXPECT_EQ(service.count("ZPE_LEVEL"), 0U);
    const auto bare = byName(zpe::monitor::journalFields(bareEvent()));
    EXPECT_EQ(bare.at("ZPE_VALUE"), "");
    EXPECT_EQ(bare.count("ZPE_DISPLAY_NAME"), 0U);
}

// The alert carries no empty label, nor a level for an event without a rule, and an entry
// without a severity gets its level's.
TEST(EventFieldsTest, TheAlertsLabelsAndAnnotations) {
    Event old = fullEvent();
    old.severity.clear();
    old.object.clear();
    Json::Value labels;
    Json::Value annotations;
    zpe::monitor::alertFields(old, labels, annotations);
    EXPECT_EQ(labels["alertname"].asString(), "ZantoPerfEventServiceCpu");
    EXPECT_EQ(labels["level"].asString(), "2");
    EXPECT_EQ(labels["severity"].asString(), "critical");
    EXPECT_FALSE(labels.isMember("object"));
    EXPECT_FALSE(labels.isMember("receiver"));
    EXPECT_EQ(annotations["summary"].asString(), zpe::monitor::eventMessage(old));
    EXPECT_EQ(annotations["runbook_url"].asString(), "https://runbooks/cpu");

    Event service = serviceEvent();
    service.runbookUrl = "https://runbooks/service";
    Json::Value serviceLabels;
    Json::Value serviceAnnotations;
    zpe::monitor::alertFields(service, serviceLabels, serviceAnnotations);
    EXPECT_EQ(serviceLabels.getMemberNames(),
              (std::vector<std::string>{"alertname", "appliance", "severity"}));
    EXPECT_EQ(serviceAnnotations["runbook_url"].asString(), "https://runbooks/service");
}

}  // namespace
