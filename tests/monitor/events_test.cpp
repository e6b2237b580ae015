// The monitor's events: the transitions found between rounds, their JSON and their one
// line, the bounded log, and the journal's priorities and stream detection.

#include "events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zantoperfevent/ValueGetter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "errors.h"
#include "event_journal.h"
#include "monitor/WebCpuEvent.h"
#include "objects.h"
#include "support/FdCapture.h"

namespace {

using zpe::monitor::Event;
using zpe::monitor::EventDetector;
using zpe::monitor::EventType;
using zpe::monitor::RoundFigures;
using zpe::monitor::RuleFigures;

using Clock = std::chrono::system_clock;

// One rule's state in a round: its mark (none: not known yet), its value (none: no value).
struct RuleState {
    std::optional<bool> reached;
    std::optional<double> value;
};

// The record goes through describeRule instead of the description's fields being set by hand, so
// the kind, object, unit and description that the tests expect of an event come from the real
// derivation. The name is given apart from the type and resource: "r" or "a" serves as well as
// "3_web_0_1".
RuleFigures outcome(const std::string& name, const RuleState& state, std::optional<bool> start) {
    // Value initialization zeroes the fields that are not set below, so no rule depends on
    // leftover memory.
    ZANTOPERFEVENT_CONF_SETTING record{};
    std::snprintf(record.name, sizeof(record.name), "%s", name.c_str());
    std::snprintf(record.service, sizeof(record.service), "web");
    // The hash field is where the description comes from: the events of these rules are expected
    // to carry "the web server" as theirs.
    std::snprintf(record.hash, sizeof(record.hash), "the web server");
    record.type = 3;
    record.resource = ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CPU;
    record.level = 1;
    record.threshold = 50;
    record.max_retry = 1;
    RuleFigures rule;
    rule.rule = zpe::monitor::describeRule(record, "appl1", nullptr);
    rule.checked = true;
    rule.measurement.value = state.value;
    // The reason goes with the missing value and is left empty otherwise. Its ServiceDown cause is
    // what later shows as the reason code "service_down" of a no_value event.
    if (!state.value) {
        rule.measurement.reason = {zpe::tools::NoValueCause::ServiceDown,
                                   "the resource-monitoring service does not answer"};
    }
    rule.state = state.reached;
    // The start mark tells the detector what held before its first round. With true here and a
    // reached state, the first round gives no event; with false, the same state gives "reached".
    rule.startMark = start;
    return rule;
}

// Reduces each event to its type and rule, such as "cleared r", so that a round's events compare
// with a list of strings, order included. An event of the service has no rule and gives its type
// alone, without a trailing space.
std::vector<std::string> typesOf(const std::vector<Event>& events) {
    std::vector<std::string> types;
    for (const Event& event : events) {
        types.push_back(std::string(zpe::monitor::eventTypeName(event.type)) +
                        (event.rule.empty() ? "" : " " + event.rule));
    }
    return types;
}

// Each case is a run of rounds of one rule; the events of each round are expected.
TEST(EventDetectorTest, FindsEachTransitionOnceAndNoneOnARestart) {
    // The events hold one list per round, an empty list for a silent one. Both vectors of a case
    // must have the same length, since the loop below indexes the events by the round's number.
    const struct {
        const char* what;
        std::optional<bool> startMark;
        std::vector<RuleState> rounds;
        std::vector<std::vector<std::string>> events;
    } cases[] = {
        {"reached, then cleared",
         false,
         {{false, 10}, {true, 60}, {true, 70}, {false, 20}},
         {{}, {"reached r"}, {}, {"cleared r"}}},
        {"a restart finds the rule reached already",
         true,
         {{true, 60}, {false, 10}},
         {{}, {"cleared r"}}},
        {"the value goes and comes back; the mark stays",
         false,
         {{true, 60}, {true, std::nullopt}, {true, std::nullopt}, {true, 70}},
         {{"reached r"}, {"no_value r"}, {}, {"value r"}}},
        {"no value from the start",
         false,
         {{false, std::nullopt}, {false, 5}},
         {{"no_value r"}, {"value r"}}},
        {"the mark not known yet, then known",
         false,
         {{std::nullopt, 60}, {true, 60}, {false, 1}},
         {{}, {"reached r"}, {"cleared r"}}},
        {"a value back and a clearing in one round",
         true,
         {{true, std::nullopt}, {false, 1}},
         {{"no_value r"}, {"value r", "cleared r"}}},
    };
    for (const auto& c : cases) {
        // The detector remembers the last mark and value of a rule between rounds, and the cases
        // share the name "r", so each case needs a detector of its own. In "the value goes and
        // comes back", that memory keeps the third round silent and keeps the fourth from saying
        // "reached" again.
        EventDetector detector("appl1");
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            RoundFigures report;
            report.endedAt = Clock::now();
            // The start mark is known from the round that knows the mark.
            const RuleState& state = c.rounds[i];
            // While the mark is unknown, both it and the start mark are withheld. In "the mark not
            // known yet", the first round is silent although 60 is above the threshold of 50; the
            // second brings the mark true with the start mark false, which gives "reached r".
            report.rules.push_back(outcome("r", state, state.reached ? c.startMark : std::nullopt));
            EXPECT_EQ(typesOf(detector.detect(report)), c.events[i]) << c.what << ", round " << i;
        }
    }
}

// The service's events come first in a round; a cleared rule keeps the time it was
// reached; the standing rules are the reached ones.
TEST(EventDetectorTest, TheServiceAndTheTimeAReachedRuleBegan) {
    // One detector goes through the rounds below in order of time, since each expectation rests on
    // what the rounds before it left behind.
    EventDetector detector("appl1");
    RoundFigures first;
    // Fixed times, 1000 s and then 1005 s, let the event's time be told apart from the time since
    // which its state holds.
    first.endedAt = Clock::time_point(std::chrono::seconds(1000));
    first.resourceMonitorAnswered = true;
    // Both rules start unmarked. Rule a is now marked and gives an event; rule b has a value and
    // the mark it started with, so it gives none.
    first.rules = {outcome("a", {true, 60}, false), outcome("b", {false, 1}, false)};
    const std::vector<Event> reached = detector.detect(first);
    ASSERT_EQ(typesOf(reached), std::vector<std::string>{"reached a"});
    EXPECT_EQ(reached[0].appliance, "appl1");
    EXPECT_EQ(reached[0].kind, "service");
    EXPECT_EQ(reached[0].object, "web");
    EXPECT_EQ(reached[0].resource, "cpu");
    EXPECT_EQ(reached[0].unit, "%");
    EXPECT_EQ(reached[0].description, "the web server");
    EXPECT_EQ(typesOf(detector.standing(first)), std::vector<std::string>{"reached a"});

    RoundFigures second = first;
    second.endedAt = Clock::time_point(std::chrono::seconds(1005));
    second.resourceMonitorAnswered = false;
    // Rule a clears and rule b loses its value in the very round in which the service stops
    // answering, so one round brings three events and their order can be checked.
    second.rules = {outcome("a", {false, 1}, false), outcome("b", {false, std::nullopt}, false)};
    const std::vector<Event> events = detector.detect(second);
    // The parentheses around the vector are needed: the preprocessor would take the commas between
    // the braces as separators of the macro's arguments.
    ASSERT_EQ(typesOf(events),
              (std::vector<std::string>{"service_down", "cleared a", "no_value b"}));
    // The cleared event spans the reached state: since is 1000 s, from the first round, and time
    // is 1005 s, the end of the round that cleared it.
    EXPECT_EQ(events[1].since, first.endedAt);
    EXPECT_EQ(events[1].time, second.endedAt);
    EXPECT_EQ(events[2].reasonCode, "service_down");
    EXPECT_TRUE(detector.standing(second).empty());

    // A round that asked the service nothing says nothing of it.
    RoundFigures third = second;
    third.resourceMonitorAnswered.reset();
    // Rule b stood without a value, but a rule that is absent from a round gives no event, neither
    // a value back nor a clearing.
    third.rules = {};
    EXPECT_TRUE(detector.detect(third).empty());
    // The service was last known to be down at 1005 s. The round that left the answer unset did
    // not wipe that out, so this first answer still counts as a change and gives "service_up".
    third.resourceMonitorAnswered = true;
    EXPECT_EQ(typesOf(detector.detect(third)), std::vector<std::string>{"service_up"});
}

// What an event says, the same wherever it goes (the journal's line, ZPE_MESSAGE and
// ZPE_DETAILS, the alert's summary and description): the value and the threshold in the
// rule's unit, the threshold that a cleared rule had crossed when it changed since, the
// display name and description, and what reaching the rule takes, a max_retry below 1 and a
// negative min_check read as the policy reads them.
TEST(EventTest, TheTextsSayWhatHappened) {
    const auto ruleEvent = [](EventType type, std::optional<double> value, int maxRetry,
                              int minCheck) {
        Event event = zpe::test::webCpuEvent(type, "appl7", value);
        event.maxRetry = maxRetry;
        event.minCheck = minCheck;
        return event;
    };
    // A value of 62 lies above the old threshold of 50 and below the new one of 100: the rule
    // cleared because the threshold moved. The message must name both, or "reached" and "cleared"
    // would seem to contradict each other.
    Event moved = ruleEvent(EventType::Cleared, 62, 3, 10);
    moved.threshold = 100;
    moved.crossedThreshold = 50;
    Event same = ruleEvent(EventType::Cleared, 30.25, 3, 10);
    // Here the crossed threshold equals the present one, so the message leaves out the part in
    // brackets.
    same.crossedThreshold = 50;
    // With the object, display name and description empty, the texts must close up around them:
    // "system: cpu" in the message and "system." in the details, with no stray space, empty
    // brackets or colon.
    Event system = ruleEvent(EventType::Reached, std::nullopt, 1, 0);
    system.kind = "system";
    system.object.clear();
    system.rule = "0__0_1";
    system.displayName.clear();
    system.description.clear();
    const struct {
        const char* what;
        Event event;
        std::string message;
        std::string details;
    } cases[] = {
        {"reached", ruleEvent(EventType::Reached, 62.5, 3, 10),
         "appl7: service web: cpu (rule 3_web_0_1) reached: 62.5 %, at or above 50 %",
         "service web (Web server): the front end. Reached at or above 50 % on 3 consecutive "
         "checks, 10 s apart."},
        {"max_retry 0, negative min_check", ruleEvent(EventType::Reached, 62.5, 0, -5),
         "appl7: service web: cpu (rule 3_web_0_1) reached: 62.5 %, at or above 50 %",
         "service web (Web server): the front end. Reached at or above 50 % on 1 consecutive "
         "checks, 0 s apart."},
        {"cleared", same, "appl7: service web: cpu (rule 3_web_0_1) cleared: 30.25 %, below 50 %",
         "service web (Web server): the front end. Reached at or above 50 % on 3 consecutive "
         "checks, 10 s apart."},
        {"cleared by a new threshold", moved,
         "appl7: service web: cpu (rule 3_web_0_1) cleared: 62 %, below 100 % (reached at or "
         "above 50 %)",
         "service web (Web server): the front end. Reached at or above 100 % on 3 consecutive "
         "checks, 10 s apart."},
        {"no object, no value, no texts", system,
         "appl7: system: cpu (rule 0__0_1) reached: no value, at or above 50 %",
         "system. Reached at or above 50 % on 1 consecutive checks, 0 s apart."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zpe::monitor::eventMessage(c.event), c.message) << c.what;
        EXPECT_EQ(zpe::monitor::eventDetails(c.event), c.details) << c.what;
        // The JSON carries the finished message and details beside the fields they are made of.
        // The event read back must then give the same message, which shows that the fields behind
        // it survive the trip, the optional value and crossed threshold among them.
        const Json::Value json = zpe::monitor::eventToJson(c.event);
        EXPECT_EQ(json["message"].asString(), c.message) << c.what;
        EXPECT_EQ(json["details"].asString(), c.details) << c.what;
        const std::optional<Event> back = zpe::monitor::eventFromJson(json);
        // A fatal check, because the next line dereferences the optional.
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(zpe::monitor::eventMessage(*back), c.message) << c.what;
    }
}

// The severity of each level, and the URLs of an alert: the runbook's pattern with the
// rule's fields percent-encoded (a field can neither leave its place nor add a parameter),
// and the rule on the monitor's page.
TEST(EventTest, SeveritiesAndUrls) {
    zpe::monitor::SeverityTable severities;
    EXPECT_EQ(severities.of(-1), "info");
    EXPECT_EQ(severities.of(1), "warning");
    EXPECT_EQ(severities.of(7), "critical");
    // The entry for level 2 also serves the levels above it: level 3 becomes "page" here, just as
    // level 7 was "critical" before. Level 0 is set separately and does not touch level 1.
    severities.set("2=page");
    severities.set("0=none");
    EXPECT_EQ(severities.of(3), "page");
    EXPECT_EQ(severities.of(0), "none");
    // In turn: no equals sign, a level that is not a number, an empty name, a space in the name,
    // quotes in the name, and a name of 33 characters.
    for (const char* bad :
         {"2", "x=page", "2=", "2=a b", "1=\"q\"", "1=abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_THROW(severities.set(bad), zpe::tools::UsageError) << bad;
    }

    Event event;
    // The space and the characters / ? & = # each have a meaning in a URL or are not allowed
    // there, so a field put in unencoded would change the path, the parameters or the fragment.
    event.appliance = "appl 7";
    event.rule = "3_a/b?c&d=e#f_0_1";
    event.kind = "service";
    event.object = "a/b?c&d=e#f";
    event.resource = "cpu";
    event.level = 1;
    // The alert name is built from the kind and the resource, "service" and "cpu" giving
    // ZantoPerfEventServiceCpu. In the rule, / becomes %2F, ? becomes %3F, & becomes %26, =
    // becomes %3D and # becomes %23, while the pattern's own separators stay as they are.
    EXPECT_EQ(
        zpe::monitor::runbookUrl(
            "https://wiki.example/{alertname}?appliance={appliance}&rule={rule}&l={level}", event),
        "https://wiki.example/ZantoPerfEventServiceCpu?appliance=appl%207&rule=3_a%2Fb%3Fc%"
        "26d%3De%23f_0_1&l=1");
    // An empty pattern means no URL. A placeholder that is not known stays in the text as written,
    // so it shows up in the link instead of vanishing.
    EXPECT_EQ(zpe::monitor::runbookUrl("", event), "");
    EXPECT_EQ(zpe::monitor::runbookUrl("https://wiki/{unknown}", event), "https://wiki/{unknown}");
    // This base ends in a slash and the one given to the detector below does not; both must give
    // exactly one slash before the fragment.
    EXPECT_EQ(zpe::monitor::ruleOnPageUrl("https://appl7:9464/", event.rule),
              "https://appl7:9464/#rule=3_a%2Fb%3Fc%26d%3De%23f_0_1");
    EXPECT_EQ(zpe::monitor::ruleOnPageUrl("", event.rule), "");

    // The detector gives its events what the command line set.
    zpe::monitor::EventTexts texts;
    texts.severities = severities;
    texts.runbookTemplate = "https://wiki/{rule}";
    texts.externalUrl = "http://appl7:9464";
    EventDetector detector("appl1", texts);
    RoundFigures round;
    round.endedAt = Clock::time_point(std::chrono::seconds(1000));
    round.rules = {outcome("3_web_0_1", {true, 60}, false)};
    const std::vector<Event> events = detector.detect(round);
    ASSERT_EQ(events.size(), 1u);
    // Level 1 still has its default. The refused settings above included two for level 1, so this
    // also shows that a refused setting leaves the table unchanged.
    EXPECT_EQ(events[0].severity, "warning");
    EXPECT_EQ(events[0].runbookUrl, "https://wiki/3_web_0_1");
    EXPECT_EQ(events[0].generatorUrl, "http://appl7:9464/#rule=3_web_0_1");
}

// The watcher's own alerts as they stand after each round: the heartbeat always; the
// service while it does not answer, then resolved; an outbox from its drop for 10 minutes.
TEST(EventTest, TheWatchersAlertsStandWhileTheirCauseDoes) {
    zpe::monitor::WatcherAlerts alerts("appl1", {});
    // Feeds one round to the same alerts object, captured by reference. That object remembers when
    // each cause began and ended, so the calls must follow in order of time. A resolved alert is
    // written with " over" after its name.
    const auto standing = [&](int seconds, std::optional<bool> answered, double duration,
                              uint64_t dropped) {
        RoundFigures round;
        round.endedAt = Clock::time_point(std::chrono::seconds(seconds));
        round.resourceMonitorAnswered = answered;
        round.durationSeconds = duration;
        std::vector<zpe::monitor::OutboxFigures> outboxes(1);
        outboxes[0].receiver = "alertmanager http://am:9093";
        // The count is a running total, not the drops of this round. The rise from 0 to 4 at 20 s
        // is the drop; the same 4 in later rounds is nothing new and does not prolong the alert.
        outboxes[0].dropped = dropped;
        std::vector<std::string> names;
        for (const Event& event : alerts.standing(round, 5, outboxes)) {
            names.push_back(zpe::monitor::eventAlertName(event) + (event.over ? " over" : ""));
        }
        return names;
    };
    const std::string heartbeat = "ZantoPerfEventHeartbeat";
    const std::string down = "ZantoPerfEventResourceMonitorDown";
    const std::string stalled = "ZantoPerfEventMonitorStalled";
    const std::string dropping = "ZantoPerfEventOutboxDropping";
    // A resolved alert stays in the list for a while, marked as over, and then leaves it. The drop
    // at 20 s still stands after 9 minutes, is over after 11 and is gone after 22. The service's
    // alert, over at 15 s, is still listed at 560 s and gone at 680 s. An unset answer at 10 s
    // does not resolve it: not having asked is no answer.
    const std::vector<
        std::tuple<int, std::optional<bool>, double, uint64_t, std::vector<std::string>>>
        rounds = {
            {0, true, 1, 0, {heartbeat}},
            // The service down and a round of 16 s at an interval of 5 s.
            {5, false, 16, 0, {heartbeat, down, stalled}},
            // A round that asked the service nothing.
            {10, std::nullopt, 1, 0, {heartbeat, down, stalled + " over"}},
            {15, true, 1, 0, {heartbeat, down + " over", stalled + " over"}},
            {20, true, 1, 4, {heartbeat, dropping, down + " over", stalled + " over"}},
            {20 + 9 * 60, true, 1, 4, {heartbeat, dropping, down + " over", stalled + " over"}},
            {20 + 11 * 60, true, 1, 4, {heartbeat, dropping + " over"}},
            {20 + 22 * 60, true, 1, 4, {heartbeat}},
        };
    for (const auto& [seconds, answered, duration, dropped, expected] : rounds) {
        std::vector<std::string> names = standing(seconds, answered, duration, dropped);
        // Both lists are sorted because the order of the alerts within a round is not part of what
        // is checked. The order of the rounds is.
        std::sort(names.begin(), names.end());
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(names, sorted) << "at " << seconds << " s";
    }
    // A round that a stop made long (a monitor frozen and thawed) is no stalled round.
    zpe::monitor::WatcherAlerts thawed("appl1", {});
    RoundFigures round;
    round.endedAt = Clock::time_point(std::chrono::seconds(5));
    round.resourceMonitorAnswered = true;
    // At the same interval of 5 s, a round of 16 s counted as stalled above, so 60 s would as
    // well. The flag for the stop alone makes the difference.
    round.durationSeconds = 60;
    round.stoppedMeanwhile = true;
    std::vector<std::string> names;
    for (const Event& event : thawed.standing(round, 5, {})) {
        names.push_back(zpe::monitor::eventAlertName(event));
    }
    EXPECT_EQ(names, std::vector<std::string>{heartbeat});
}

// One event with all that can break a line, a JSON string or a template: quotes, a backslash, a
// newline, double braces and the byte 0xff, which no UTF-8 text contains. Its type is NoValue, so
// value stays unset and the reason fields are filled.
Event hostileEvent() {
    Event event;
    event.type = EventType::NoValue;
    // A fixed time with a fraction of a second, so that the printed form can be compared down to
    // the milliseconds.
    event.time = Clock::time_point(std::chrono::milliseconds(1798245208483));
    event.since = event.time;
    event.appliance = "appl\"1";
    event.rule = "3_a\"b\\c\n{{ x }}\xff_0_1";
    event.kind = "service";
    event.object = "a\"b\\c\n{{ x }}\xff";
    event.resource = "cpu";
    event.level = 1;
    event.threshold = 50;
    event.unit = "%";
    event.reason = "the resource-monitoring service does not answer";
    event.reasonCode = "service_down";
    event.description = "line one\nline two {{ .Labels }} \"quoted\"";
    return event;
}

// Hostile names stay data: the message is one line, and the JSON reads back to the same
// event (a byte that is not UTF-8 is written "\xff", so that the JSON stays valid).
TEST(EventTest, HostileNamesStayDataInTheMessageAndTheJson) {
    const Event event = hostileEvent();
    const std::string message = zpe::monitor::eventMessage(event);
    // The newline in the names must come out as the four characters \x0a, as a raw one would split
    // the message. The braces are harmless in a line of text and stay unchanged.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find("{{ x }}"), std::string::npos) << message;
    EXPECT_NE(message.find("\\x0a"), std::string::npos) << message;

    const Json::Value json = zpe::monitor::eventToJson(event);
    EXPECT_EQ(json["time"].asString(), "2026-12-26T00:33:28.483Z");
    EXPECT_EQ(json["event"].asString(), "no_value");
    // JsonCpp also gives null for a member that a const object does not have, so this holds
    // whether the missing value is written as null or left out.
    EXPECT_TRUE(json["value"].isNull());
    // The JSON goes out as text and is parsed again, instead of being read straight from memory,
    // so that the escaping of quotes, backslashes and newlines is put to the test too.
    Json::StreamWriterBuilder writer;
    Json::Value parsed;
    std::string errors;
    const std::string text = Json::writeString(writer, json);
    // The builder hands over a raw pointer that the caller must delete, hence the unique_ptr.
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << errors;
    const std::optional<Event> back = zpe::monitor::eventFromJson(parsed);
    ASSERT_TRUE(back.has_value());
    // The newline comes back as a real newline, unlike in the message. The byte 0xff does not come
    // back: it was replaced on writing and is now a backslash followed by "xff", which makes this
    // the one difference from the original name.
    EXPECT_EQ(back->rule, "3_a\"b\\c\n{{ x }}\\xff_0_1");
    EXPECT_EQ(back->description, event.description);
    EXPECT_EQ(back->reasonCode, "service_down");
    EXPECT_EQ(back->time, event.time);
    EXPECT_FALSE(back->value.has_value());
}

TEST(EventTest, MalformedJsonIsNoEvent) {
    const Json::Value good = zpe::monitor::eventToJson(hostileEvent());
    // Each case puts one member out of order: a type name that does not exist, a wrong JSON type,
    // a null rule, or a fraction where the threshold takes a whole number. The value "5" shows
    // that text is not converted to a number.
    const struct {
        const char* member;
        Json::Value value;
    } cases[] = {
        {"event", "exploded"}, {"event", 3},   {"time_seconds", "now"}, {"rule", Json::Value()},
        {"level", "high"},     {"value", "5"}, {"appliance", 1},        {"threshold", 1.5},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the faults apart; otherwise the first bad member would
        // make the later cases pass.
        Json::Value bad = good;
        bad[c.member] = c.value;
        EXPECT_FALSE(zpe::monitor::eventFromJson(bad).has_value()) << c.member;
    }
    // An array has no named members, so it must be turned away before a member is looked up.
    EXPECT_FALSE(zpe::monitor::eventFromJson(Json::Value(Json::arrayValue)).has_value());
    // The unchanged event is accepted, so each refusal above is due to the member that was
    // replaced.
    EXPECT_TRUE(zpe::monitor::eventFromJson(good).has_value());
}

TEST(EventLogTest, BoundedInCountAndAgeAndReadSinceATime) {
    // Keeps at most three events, and none older than an hour.
    zpe::monitor::EventLog log(3, std::chrono::hours(1));
    const Clock::time_point now = Clock::now();
    std::vector<Event> events(5, hostileEvent());
    events[0].time = now - std::chrono::hours(2);  // older than the log keeps
    for (size_t i = 1; i < events.size(); ++i) {
        // The times run from 9 minutes ago for the second event to 6 minutes ago for the last,
        // oldest first. The level is set to the index so that the events left in the log can be
        // recognized.
        events[i].time = now - std::chrono::minutes(10 - static_cast<int>(i));
        events[i].level = static_cast<int>(i);
    }
    log.add(events);
    // Two limits act on the five events: the first goes for its age, and of the other four the
    // oldest goes for the count. Levels 2, 3 and 4 remain.
    EXPECT_EQ(log.size(), 3u);
    const Json::Value all = log.since(Clock::time_point{});
    ASSERT_EQ(all["events"].size(), 3u);
    EXPECT_EQ(all["events"][0]["level"].asInt(), 2);  // the oldest went first
    // The given time is included: asking since the event of level 3 returns that one and level 4.
    EXPECT_EQ(log.since(events[3].time)["events"].size(), 2u);
}

TEST(EventJournalTest, PrioritiesByTypeAndLevel) {
    zpe::monitor::EventPriorities priorities;
    Event event = hostileEvent();
    // For a reached rule the priority grows with the level and then stops: notice up to 0, warning
    // at 1, error at 2 and still error at 9. An outage of the service is an error even at level 0.
    const struct {
        EventType type;
        int level;
        int priority;
    } defaults[] = {
        {EventType::Reached, -1, LOG_NOTICE}, {EventType::Reached, 0, LOG_NOTICE},
        {EventType::Reached, 1, LOG_WARNING}, {EventType::Reached, 2, LOG_ERR},
        {EventType::Reached, 9, LOG_ERR},     {EventType::Cleared, 2, LOG_INFO},
        {EventType::NoValue, 2, LOG_WARNING}, {EventType::Value, 2, LOG_INFO},
        {EventType::ServiceDown, 0, LOG_ERR}, {EventType::ServiceUp, 0, LOG_INFO},
    };
    for (const auto& d : defaults) {
        event.type = d.type;
        event.level = d.level;
        EXPECT_EQ(priorities.of(event), d.priority) << eventTypeName(d.type) << " " << d.level;
    }
    // A priority may be given by name or by number; 6 is the number of LOG_INFO. As with the
    // severities, the entry for level 2 also covers level 3.
    priorities.set("2=crit");
    priorities.set("0=6");
    event.type = EventType::Reached;
    event.level = 3;
    EXPECT_EQ(priorities.of(event), LOG_CRIT);
    event.level = 0;
    EXPECT_EQ(priorities.of(event), LOG_INFO);
    // Syslog priorities run from 0 to 7, so 8 and -1 are out of range. The others lack a priority
    // or a level, or have a word that names none.
    for (const char* bad : {"2", "x=err", "1=loud", "1=8", "=3", "1=-1"}) {
        EXPECT_THROW(priorities.set(bad), zpe::tools::UsageError) << bad;
    }
}

// The journal's stream is told apart by JOURNAL_STREAM's device and inode; the default
// output follows it.
TEST(EventJournalTest, TheJournalStreamDecidesTheOutput) {
    // A temporary file has a real device and inode to compare with, without needing a journal. It
    // is deleted when it is closed.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    const std::string matching =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    // One character after a matching pair must spoil the match, so a comparison that stops after
    // the inode's digits would not do.
    const std::string longer = matching + "x";
    // The table holds pointers into the two strings above, which must therefore outlive it. A null
    // pointer stands for the variable being unset, which is a case apart from its being empty.
    const struct {
        const char* stream;
        bool journal;
    } cases[] = {
        {nullptr, false}, {matching.c_str(), true}, {"1:2", false}, {longer.c_str(), false},
        {"", false},
    };
    for (const auto& c : cases) {
        if (c.stream == nullptr) {
            unsetenv("JOURNAL_STREAM");
        } else {
            // The last argument makes setenv replace the value that the previous case left.
            setenv("JOURNAL_STREAM", c.stream, 1);
        }
        EXPECT_EQ(zpe::monitor::isJournalStream(fd), c.journal) << (c.stream ? c.stream : "unset");
        // A file is no terminal: events either way.
        EXPECT_EQ(zpe::monitor::defaultOutputMode(fd), zpe::monitor::OutputMode::Events);
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("JOURNAL_STREAM");
    std::fclose(file);
    EXPECT_EQ(zpe::monitor::parseOutputMode("table"), zpe::monitor::OutputMode::Table);
    EXPECT_THROW(zpe::monitor::parseOutputMode("yaml"), zpe::tools::UsageError);
}

// Off the journal, each event is one line of text: time, priority, type and message.
TEST(EventJournalTest, ALineOfTextPerEventOffTheJournal) {
    // The capture must be in place before the writer prints, or the line would go to the test's
    // own output.
    const zpe::test::FdCapture out(STDOUT_FILENO);
    zpe::monitor::EventWriter writer(stdout, false, {});
    writer.write(hostileEvent());
    const std::string text = out.text();
    // Searching backwards from position 0 can match at the very start alone, so this asks whether
    // the text begins with these words. The priority "warning" is the default of a no_value event.
    EXPECT_EQ(text.rfind("2026-12-26T00:33:28.483Z warning no_value appl\"1: service ", 0), 0u)
        << text;
    // The event's rule, object and description all contain newlines, yet the one newline in the
    // output is the one that ends the line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
