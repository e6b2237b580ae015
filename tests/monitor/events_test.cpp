// The monitor's events: the transitions found between rounds, their JSON and their one
// line, the bounded log, and the journal's priorities and stream detection.

#include "events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zantoperfevent/ValueGetter.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors.h"
#include "event_journal.h"
#include "objects.h"
#include "support/FdCapture.h"

namespace {

using zpe::monitor::Event;
using zpe::monitor::EventDetector;
using zpe::monitor::EventType;
using zpe::monitor::RoundReport;
using zpe::monitor::RuleOutcome;

using Clock = std::chrono::system_clock;

// One rule's state in a round: its mark (none: not known yet), its value (none: no value).
struct RuleState {
    std::optional<bool> reached;
    std::optional<double> value;
};

// The fixed fields leave the mark, the value and the start mark as the inputs that vary, so a test
// that expects an event can trace it to one of these three.
RuleOutcome outcome(const std::string& name, const RuleState& state, std::optional<bool> start) {
    RuleOutcome rule;
    rule.rule = name;
    rule.type = 3;
    rule.kind = zpe::tools::kindOfType(3);
    rule.object = "web";
    rule.resource = ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CPU;
    rule.level = 1;
    rule.threshold = 50;
    rule.description = "the web server";
    rule.measured = true;
    rule.measurement.value = state.value;
    // A reason goes with a missing value and stays empty otherwise. The cause set here is what a
    // later test reads back from the event as the code "service_down".
    if (!state.value) {
        rule.measurement.reason = {zpe::tools::NoValueCause::ServiceDown,
                                   "the resource-monitoring service does not answer"};
    }
    rule.reached = state.reached;
    rule.startMark = start;
    return rule;
}

// Events with no rule, such as service_down, become the bare type name; the others become type,
// space, rule. Order is kept, so comparing the lists also checks the order of events within a
// round.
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
    // The two lists of a case run in parallel: events[i] belongs to rounds[i]. They must have the
    // same length, because the loop takes its index from rounds alone.
    const struct {
        const char* what;
        // The mark the rule is taken to have had at the start. With true, a first round that is
        // reached gives no event; with false, the same round gives "reached r".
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
        // The detector remembers the previous round, so each case needs its own; a shared one
        // would compare a case's first round with the last round of the case before.
        EventDetector detector("appl1");
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            RoundReport report;
            report.time = Clock::now();
            // The start mark is known from the round that knows the mark.
            const RuleState& state = c.rounds[i];
            // In the case of the unknown mark, round 0 passes no mark and no start mark and gives
            // no event. Round 1 passes true with a start mark of false, and that difference is the
            // "reached r" expected there.
            report.rules.push_back(outcome("r", state, state.reached ? c.startMark : std::nullopt));
            EXPECT_EQ(typesOf(detector.detect(report)), c.events[i]) << c.what << ", round " << i;
        }
    }
}

// The service's events come first in a round; a cleared rule keeps the time it was
// reached; the standing rules are the reached ones.
TEST(EventDetectorTest, TheServiceAndTheTimeAReachedRuleBegan) {
    EventDetector detector("appl1");
    RoundReport first;
    // Fixed times, 1000 s here and 1005 s in the second round, let the checks tell the time a rule
    // was reached from the time it cleared.
    first.time = Clock::time_point(std::chrono::seconds(1000));
    first.resourceMonitorAnswered = true;
    first.rules = {outcome("a", {true, 60}, false), outcome("b", {false, 1}, false)};
    // The service answers in this first round, yet no service_up is expected: with no earlier
    // outage there is nothing to come back from. Rule b, not reached and with a value, gives no
    // event either.
    const std::vector<Event> reached = detector.detect(first);
    ASSERT_EQ(typesOf(reached), std::vector<std::string>{"reached a"});
    EXPECT_EQ(reached[0].appliance, "appl1");
    EXPECT_EQ(reached[0].kind, "service");
    EXPECT_EQ(reached[0].object, "web");
    EXPECT_EQ(reached[0].resource, "cpu");
    EXPECT_EQ(reached[0].unit, "%");
    EXPECT_EQ(reached[0].description, "the web server");
    EXPECT_EQ(typesOf(detector.standing(first)), std::vector<std::string>{"reached a"});

    // The copy carries over whatever is not set again, so the time, the service's answer and the
    // rules are all replaced below.
    RoundReport second = first;
    second.time = Clock::time_point(std::chrono::seconds(1005));
    second.resourceMonitorAnswered = false;
    second.rules = {outcome("a", {false, 1}, false), outcome("b", {false, std::nullopt}, false)};
    const std::vector<Event> events = detector.detect(second);
    // This has to be an ASSERT, since the lines below index into the list and would read past its
    // end if it were shorter.
    ASSERT_EQ(typesOf(events),
              (std::vector<std::string>{"service_down", "cleared a", "no_value b"}));
    // The cleared event spans both rounds: it began at 1000 s, remembered from the first call of
    // detect, and ended at 1005 s.
    EXPECT_EQ(events[1].since, first.time);
    EXPECT_EQ(events[1].time, second.time);
    EXPECT_EQ(events[2].reasonCode, "service_down");
    EXPECT_TRUE(detector.standing(second).empty());

    // A round that asked the service nothing says nothing of it.
    RoundReport third = second;
    // An empty optional differs from false, which would mean that the service was asked and
    // failed. The rules are emptied too, so this also checks that rules missing from a round cause
    // no events.
    third.resourceMonitorAnswered.reset();
    third.rules = {};
    EXPECT_TRUE(detector.detect(third).empty());
    // The outage seen in the second round is still remembered across the silent one, which is why
    // an answer now counts as service_up.
    third.resourceMonitorAnswered = true;
    EXPECT_EQ(typesOf(detector.detect(third)), std::vector<std::string>{"service_up"});
}

// The names hold a quote, a backslash, a newline, template braces and the byte 0xff, which never
// occurs in UTF-8. The value is left unset, as suits a no_value event.
Event hostileEvent() {
    Event event;
    event.type = EventType::NoValue;
    // The last three digits, 483, are milliseconds; they must come out as .483 in both the JSON
    // and the text line.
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
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find("{{ x }}"), std::string::npos) << message;
    EXPECT_NE(message.find("\\x0a"), std::string::npos) << message;

    const Json::Value json = zpe::monitor::eventToJson(event);
    EXPECT_EQ(json["time"].asString(), "2026-12-26T00:33:28.483Z");
    EXPECT_EQ(json["event"].asString(), "no_value");
    // jsoncpp also gives null for a member that is absent, so this check holds whether the value
    // is written as null or left out.
    EXPECT_TRUE(json["value"].isNull());
    Json::StreamWriterBuilder writer;
    Json::Value parsed;
    std::string errors;
    // Going through text and a parser, rather than handing the Json::Value straight back, shows
    // that the written form is valid JSON.
    const std::string text = Json::writeString(writer, json);
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << errors;
    const std::optional<Event> back = zpe::monitor::eventFromJson(parsed);
    ASSERT_TRUE(back.has_value());
    // The byte 0xff does not come back as itself but as the four characters \xff, so the rule is
    // compared with a literal. The description is valid UTF-8 and must equal the original.
    EXPECT_EQ(back->rule, "3_a\"b\\c\n{{ x }}\\xff_0_1");
    EXPECT_EQ(back->description, event.description);
    EXPECT_EQ(back->reasonCode, "service_down");
    EXPECT_EQ(back->time, event.time);
    EXPECT_FALSE(back->value.has_value());
}

TEST(EventTest, MalformedJsonIsNoEvent) {
    const Json::Value good = zpe::monitor::eventToJson(hostileEvent());
    const struct {
        const char* member;
        Json::Value value;
    } cases[] = {
        {"event", "exploded"}, {"event", 3},   {"time_seconds", "now"}, {"rule", Json::Value()},
        {"level", "high"},     {"value", "5"}, {"appliance", 1},        {"threshold", 1.5},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh good copy, so exactly one member is wrong: an unknown
        // event name, a wrong type, a null rule or a threshold with a fraction.
        Json::Value bad = good;
        bad[c.member] = c.value;
        EXPECT_FALSE(zpe::monitor::eventFromJson(bad).has_value()) << c.member;
    }
    // An array has no named members, and jsoncpp treats looking one up by name as an error, so the
    // type matters before any member is read.
    EXPECT_FALSE(zpe::monitor::eventFromJson(Json::Value(Json::arrayValue)).has_value());
    // The unchanged event is accepted, null value included, which ties the refusals above to the
    // one member each case changed.
    EXPECT_TRUE(zpe::monitor::eventFromJson(good).has_value());
}

TEST(EventLogTest, BoundedInCountAndAgeAndReadSinceATime) {
    zpe::monitor::EventLog log(3, std::chrono::hours(1));
    const Clock::time_point now = Clock::now();
    std::vector<Event> events(5, hostileEvent());
    events[0].time = now - std::chrono::hours(2);  // older than the log keeps
    for (size_t i = 1; i < events.size(); ++i) {
        // Events 1 to 4 lie 9, 8, 7 and 6 minutes back, oldest first and well within the hour. The
        // cast keeps the subtraction signed.
        events[i].time = now - std::chrono::minutes(10 - static_cast<int>(i));
        events[i].level = static_cast<int>(i);
    }
    log.add(events);
    // Of five events, the one two hours old goes by age. Four remain for three places, so level 1
    // goes as well, leaving levels 2, 3 and 4.
    EXPECT_EQ(log.size(), 3u);
    const Json::Value all = log.since(Clock::time_point{});
    ASSERT_EQ(all["events"].size(), 3u);
    EXPECT_EQ(all["events"][0]["level"].asInt(), 2);  // the oldest went first
    // The start time is inclusive: asking from event 3's own time returns levels 3 and 4.
    EXPECT_EQ(log.since(events[3].time)["events"].size(), 2u);
}

TEST(EventJournalTest, PrioritiesByTypeAndLevel) {
    zpe::monitor::EventPriorities priorities;
    Event event = hostileEvent();
    // For Reached, levels up to 0 give notice, 1 gives warning, and 2 or more give error. Cleared
    // stays at info even at level 2.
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
    // A priority may be given by name or by number; 6 is LOG_INFO in syslog. The setting for level
    // 2 also covers higher levels, as the event of level 3 shows.
    priorities.set("2=crit");
    priorities.set("0=6");
    event.type = EventType::Reached;
    event.level = 3;
    EXPECT_EQ(priorities.of(event), LOG_CRIT);
    event.level = 0;
    EXPECT_EQ(priorities.of(event), LOG_INFO);
    // Refused are a missing "=", a level that is empty or no number, an unknown name, and
    // priorities outside syslog's 0 to 7.
    for (const char* bad : {"2", "x=err", "1=loud", "1=8", "=3", "1=-1"}) {
        EXPECT_THROW(priorities.set(bad), zpe::tools::UsageError) << bad;
    }
}

// The journal's stream is told apart by JOURNAL_STREAM's device and inode; the default
// output follows it.
TEST(EventJournalTest, TheJournalStreamDecidesTheOutput) {
    // Any open file has a device and an inode, so a temporary one can play the journal's stream
    // without a journal running.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    const std::string matching =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    // One trailing character must spoil the match, which a prefix comparison would miss. The
    // string is a named variable because the table keeps a pointer into it.
    const std::string longer = matching + "x";
    const struct {
        const char* stream;
        bool journal;
    } cases[] = {
        {nullptr, false}, {matching.c_str(), true}, {"1:2", false}, {longer.c_str(), false},
        {"", false},
    };
    for (const auto& c : cases) {
        // An unset variable and an empty one are separate cases. The variable has to be changed on
        // every pass, or the previous case's value would remain.
        if (c.stream == nullptr) {
            unsetenv("JOURNAL_STREAM");
        } else {
            setenv("JOURNAL_STREAM", c.stream, 1);
        }
        EXPECT_EQ(zpe::monitor::isJournalStream(fd), c.journal) << (c.stream ? c.stream : "unset");
        // A file is no terminal: events either way.
        EXPECT_EQ(zpe::monitor::defaultOutputMode(fd), zpe::monitor::OutputMode::Events);
    }
    // The environment belongs to the whole process, so the last value would otherwise reach tests
    // that run later.
    unsetenv("JOURNAL_STREAM");
    std::fclose(file);
    EXPECT_EQ(zpe::monitor::parseOutputMode("table"), zpe::monitor::OutputMode::Table);
    EXPECT_THROW(zpe::monitor::parseOutputMode("yaml"), zpe::tools::UsageError);
}

// Off the journal, each event is one line of text: time, priority, type and message.
TEST(EventJournalTest, ALineOfTextPerEventOffTheJournal) {
    const zpe::test::FdCapture out(STDOUT_FILENO);
    zpe::monitor::EventWriter writer(stdout, false, {});
    writer.write(hostileEvent());
    const std::string text = out.text();
    // rfind with position 0 can match at the start only, so this is a prefix test. The word
    // "warning" comes from the default priorities.
    EXPECT_EQ(text.rfind("2026-12-26T00:33:28.483Z warning no_value appl\"1: service ", 0), 0u)
        << text;
    // The one newline ends the line; those inside the event's names and description must have been
    // escaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
