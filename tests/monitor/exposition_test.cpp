// The exposition of a round, fed with figures directly: base units, object labels, one
// series per object and quantity, missing values left out, and the real promtool's lint.

#include "exposition.h"
#include "support/RuleModel.h"

#include <gtest/gtest.h>
#include <zantoperfevent/ValueGetter.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

using namespace ZANTO_PERF_EVENT;
using zpe::monitor::RoundFigures;
using zpe::monitor::RuleFigures;

// Builds the figures of one rule without a policy or a measurement. The name is put together from
// the type, object, resource and level, so a system memory rule of level 2 is "0__4_2": the empty
// object leaves two underscores in a row. The value and threshold are in the rule's own unit, not
// the base unit.
RuleFigures rule(int type, const std::string& object, int resource, std::optional<double> value,
                 int level = 0, int threshold = 50) {
    RuleFigures figures;
    zpe::test::changeRule(figures, [&](zpe::monitor::RuleDescription& r) {
        r.type = type;
        r.object = object;
        r.resource = resource;
        r.level = level;
        r.name = std::to_string(type) + "_" + object + "_" + std::to_string(resource) + "_" +
                 std::to_string(level);
        r.threshold = threshold;
    });
    figures.checked = true;
    // False means a mark that was read and is not set, which still gives a series. An unset mark
    // would give none.
    figures.segmentState = false;
    figures.measurement.value = value;
    // The cause is what the exposition turns into the label reason="service_down"; the text is
    // there for completeness of the figures.
    if (!value) {
        figures.measurement.reason.text = "the resource-monitoring service does not answer";
        figures.measurement.reason.cause = zpe::tools::NoValueCause::ServiceDown;
    }
    return figures;
}

// A newline at the end of the text adds no empty line, because getline ends there.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// The sample lines of `family` (exactly that name, not a longer one).
std::vector<std::string> samples(const std::string& text, const std::string& family) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        // The character after the name decides. Without it, asking for
        // zantoperfevent_service_cpu_usage_ratio would also return the lines of its _available
        // series, and load1 those of load15. HELP and TYPE lines start with "#" and never match.
        if (line.compare(0, family.size(), family) == 0 && line.size() > family.size() &&
            (line[family.size()] == '{' || line[family.size()] == ' ')) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(ExpositionTest, QuantitiesInBaseUnitsWithTheirObjectLabels) {
    struct Case {
        int type;
        const char* object;
        int resource;
        double ownValue;
        int ownThreshold;
        const char* sample;     // the quantity's series
        const char* threshold;  // the rule's threshold, in the same base unit
    };
    // Percentages are divided by 100, so 87 becomes 0.87. Memory and service disk traffic are
    // multiplied by 1048576, so 4 becomes 4194304, while LUN throughput takes 1000, so 2.5 becomes
    // 2500. Latency goes from milliseconds to seconds, 4 becoming 0.004. Loads and file counts
    // stay as they are. The threshold must take the same factor as the value, or the two could not
    // be compared in a query.
    const Case cases[] = {
        {0, "", ZANTOPERFEVENT_RESOURCE_CPU, 87, 90, "zantoperfevent_system_cpu_usage_ratio 0.87",
         "0.9"},
        {0, "", ZANTOPERFEVENT_RESOURCE_LOAD_1MIN, 1.5, 8, "zantoperfevent_system_load1 1.5", "8"},
        {0, "", ZANTOPERFEVENT_RESOURCE_LOAD_15MIN, 0.25, 4, "zantoperfevent_system_load15 0.25",
         "4"},
        {0, "", ZANTOPERFEVENT_RESOURCE_MEMORY, 50, 90,
         "zantoperfevent_system_memory_usage_ratio 0.5", "0.9"},
        {1, "/volume1", ZANTOPERFEVENT_RESOURCE_DISK_IO, 37, 80,
         "zantoperfevent_volume_io_utilization_ratio{volume=\"/volume1\"} 0.37", "0.8"},
        {2, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR, 2.5, 100,
         "zantoperfevent_lun_throughput_bytes_per_second{lun=\"lun-a\"} 2500", "100000"},
        {2, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR, 4, 20,
         "zantoperfevent_lun_latency_seconds{lun=\"lun-a\"} 0.004", "0.02"},
        {3, "web", ZANTOPERFEVENT_RESOURCE_CPU, 25, 50,
         "zantoperfevent_service_cpu_usage_ratio{service=\"web\"} 0.25", "0.5"},
        {3, "web", ZANTOPERFEVENT_RESOURCE_MEMORY, 4, 512,
         "zantoperfevent_service_memory_bytes{service=\"web\"} 4194304", "536870912"},
        {3, "web", ZANTOPERFEVENT_RESOURCE_DISK_IO, 1.5, 1,
         "zantoperfevent_service_disk_io_bytes_per_second{service=\"web\"} 1572864", "1048576"},
        {4, "", ZANTOPERFEVENT_RESOURCE_ROOT_USAGE, 42, 90,
         "zantoperfevent_filesystem_usage_ratio{mountpoint=\"/\"} 0.42", "0.9"},
        {4, "", ZANTOPERFEVENT_RESOURCE_TMP_USAGE, 10, 90,
         "zantoperfevent_filesystem_usage_ratio{mountpoint=\"/tmp\"} 0.1", "0.9"},
        {4, "", ZANTOPERFEVENT_RESOURCE_CRASH_DUMP, 3, 1, "zantoperfevent_crash_dump_files 3", "1"},
    };
    for (const Case& c : cases) {
        RoundFigures round;
        // One rule per round, so that each family looked up below can hold one sample at most.
        round.rules.push_back(rule(c.type, c.object, c.resource, c.ownValue, 0, c.ownThreshold));
        const std::string text = zpe::monitor::renderExposition(round);
        const std::string sample = c.sample;
        // The name ends at the first brace or space, whichever comes first: a sample without
        // labels, such as the system load, has no brace.
        const std::string family = sample.substr(0, sample.find_first_of("{ "));
        EXPECT_EQ(samples(text, family), std::vector<std::string>{sample}) << text;
        const std::vector<std::string> available = samples(text, family + "_available");
        ASSERT_EQ(available.size(), 1u) << text;
        // The last two characters are the space and the value, so this checks for 1 without
        // repeating the labels.
        EXPECT_EQ(available[0].substr(available[0].size() - 2), " 1") << available[0];
        const std::vector<std::string> threshold = samples(text, "zantoperfevent_rule_threshold");
        ASSERT_EQ(threshold.size(), 1u) << text;
        // The value is what follows the last space; the labels before it differ from rule to rule
        // and are checked elsewhere.
        EXPECT_EQ(threshold[0].substr(threshold[0].rfind(' ') + 1), c.threshold) << sample;
    }
}

// The _available gauge keeps one label set through a flap, and the reason is a series of
// its own while the value is missing.
TEST(ExpositionTest, AMissingValueIsAbsentAndItsReasonIsASeriesOfItsOwn) {
    RoundFigures round;
    round.rules.push_back(rule(3, "web", ZANTOPERFEVENT_RESOURCE_CPU, std::nullopt));
    const std::string text = zpe::monitor::renderExposition(round);
    // The series must be absent, not 0: a 0 would be read as an idle service.
    EXPECT_TRUE(samples(text, "zantoperfevent_service_cpu_usage_ratio").empty()) << text;
    // The labels are the same as after the value's return below, and just the number changes from
    // 0 to 1. A reason label here would start a new series whenever the reason changed.
    EXPECT_EQ(samples(text, "zantoperfevent_service_cpu_usage_ratio_available"),
              std::vector<std::string>{
                  "zantoperfevent_service_cpu_usage_ratio_available{service=\"web\"} 0"});
    EXPECT_EQ(samples(text, "zantoperfevent_service_cpu_usage_ratio_unavailable_reason"),
              std::vector<std::string>{"zantoperfevent_service_cpu_usage_ratio_unavailable_reason{"
                                       "service=\"web\",reason=\"service_down\"} 1"});
    // The reason set by the helper is still in the figures. The presence of a value overrides it,
    // so the reason's series must go although the cause was never cleared.
    round.rules[0].measurement.value = 5;
    const std::string back = zpe::monitor::renderExposition(round);
    EXPECT_EQ(samples(back, "zantoperfevent_service_cpu_usage_ratio_available"),
              std::vector<std::string>{
                  "zantoperfevent_service_cpu_usage_ratio_available{service=\"web\"} 1"});
    EXPECT_TRUE(samples(back, "zantoperfevent_service_cpu_usage_ratio_unavailable_reason").empty())
        << back;
    // The rule's own series stay: its threshold and mark are known without a value.
    EXPECT_EQ(samples(text, "zantoperfevent_rule_threshold").size(), 1u);
    EXPECT_EQ(samples(text, "zantoperfevent_rule_reached").size(), 1u);
}

TEST(ExpositionTest, TwoRulesOnOneObjectAndResourceGiveOneSeries) {
    RoundFigures round;
    // The first rule has not measured yet; the second has: the series takes its value.
    round.rules.push_back(rule(3, "web", ZANTOPERFEVENT_RESOURCE_MEMORY, std::nullopt, 0, 256));
    round.rules.push_back(rule(3, "web", ZANTOPERFEVENT_RESOURCE_MEMORY, 2, 1, 512));
    round.rules.push_back(rule(3, "db", ZANTOPERFEVENT_RESOURCE_MEMORY, 1, 0, 512));
    const std::string text = zpe::monitor::renderExposition(round);
    // Prometheus does not accept two samples with the same name and labels in one scrape, so web
    // appears once, with 2 times 1048576, or 2097152. The objects keep the order in which the
    // rules first name them.
    EXPECT_EQ(
        samples(text, "zantoperfevent_service_memory_bytes"),
        (std::vector<std::string>{"zantoperfevent_service_memory_bytes{service=\"web\"} 2097152",
                                  "zantoperfevent_service_memory_bytes{service=\"db\"} 1048576"}));
    // Availability belongs to the object, so there are two series for three rules. The threshold
    // belongs to the rule, and all three keep their own, the 256 and the 512 of web included.
    EXPECT_EQ(samples(text, "zantoperfevent_service_memory_bytes_available").size(), 2u) << text;
    EXPECT_EQ(samples(text, "zantoperfevent_rule_threshold").size(), 3u);
}

TEST(ExpositionTest, RuleAndMonitorSeries) {
    RoundFigures round;
    // The half second shows that a large number is printed in full, neither rounded nor in
    // exponent form.
    round.startedAt = 1700000000.5;
    round.durationSeconds = 3.25;
    round.intervalSeconds = 5;
    round.serviceAnswered = false;
    // A quote in the appliance's name must be escaped in its label, as in the labels of an object.
    round.appliance = "appl\"7";
    round.version = "1.0.0";
    RuleFigures reached = rule(0, "", ZANTOPERFEVENT_RESOURCE_MEMORY, 95, 2, 90);
    // The run is the number shown as consecutive checks, independent of the mark set on the next
    // line.
    reached.run = 4;
    reached.segmentState = true;
    round.rules.push_back(reached);
    const std::string text = zpe::monitor::renderExposition(round);
    // A system rule has no object, yet the label stays with an empty value, so that the rules'
    // series share one set of label names.
    const std::string labels =
        "{rule=\"0__4_2\",kind=\"system\",object=\"\",resource=\"memory\",level=\"2\"}";
    EXPECT_EQ(samples(text, "zantoperfevent_rule_reached"),
              std::vector<std::string>{"zantoperfevent_rule_reached" + labels + " 1"});
    EXPECT_EQ(samples(text, "zantoperfevent_rule_consecutive_checks"),
              std::vector<std::string>{"zantoperfevent_rule_consecutive_checks" + labels + " 4"});
    EXPECT_EQ(samples(text, "zantoperfevent_monitor_last_round_timestamp_seconds"),
              std::vector<std::string>{
                  "zantoperfevent_monitor_last_round_timestamp_seconds 1700000000.5"});
    EXPECT_EQ(samples(text, "zantoperfevent_monitor_last_round_duration_seconds"),
              std::vector<std::string>{"zantoperfevent_monitor_last_round_duration_seconds 3.25"});
    EXPECT_EQ(samples(text, "zantoperfevent_resource_monitor_up"),
              std::vector<std::string>{"zantoperfevent_resource_monitor_up 0"});
    EXPECT_EQ(samples(text, "zantoperfevent_monitor_interval_seconds"),
              std::vector<std::string>{"zantoperfevent_monitor_interval_seconds 5"});
    EXPECT_EQ(samples(text, "zantoperfevent_appliance_info"),
              std::vector<std::string>{
                  "zantoperfevent_appliance_info{appliance=\"appl\\\"7\",version=\"1.0.0\"} 1"});

    // The history's failures only where the monitor keeps a history; the count a counter.
    EXPECT_TRUE(samples(text, "zantoperfevent_history_write_failures_total").empty()) << text;
    // Setting these fields is what makes the history's series appear; while they are unset, the
    // families are missing instead of showing 0.
    round.historyWriteFailures = 7;
    round.historyFailingRules = 2;
    const std::string history = zpe::monitor::renderExposition(round);
    EXPECT_EQ(samples(history, "zantoperfevent_history_write_failures_total"),
              std::vector<std::string>{"zantoperfevent_history_write_failures_total 7"});
    // The newline in the searched text pins the end of the type, so the whole TYPE line has to
    // match.
    EXPECT_NE(history.find("# TYPE zantoperfevent_history_write_failures_total counter\n"),
              std::string::npos);
    EXPECT_EQ(samples(history, "zantoperfevent_history_failing_rules"),
              std::vector<std::string>{"zantoperfevent_history_failing_rules 2"});
    // The writer's own figures: each from its field, the counters typed as counters.
    round.historyLostUpdates = 11;
    round.historyQueuedUpdates = 12;
    round.historyBatchesInFlight = 1;
    round.historyLastBatchSeconds = 0.25;
    round.historyBatchSeconds = 3.5;
    round.historyBatches = 14;
    const std::string writer = zpe::monitor::renderExposition(round);
    const struct {
        const char* family;
        const char* sample;
        const char* type;
    } figures[] = {
        {"zantoperfevent_history_lost_updates_total", "11", "counter"},
        {"zantoperfevent_history_queued_updates", "12", "gauge"},
        {"zantoperfevent_history_batches_in_flight", "1", "gauge"},
        {"zantoperfevent_history_last_batch_duration_seconds", "0.25", "gauge"},
        {"zantoperfevent_history_batch_duration_seconds_total", "3.5", "counter"},
        {"zantoperfevent_history_batches_total", "14", "counter"},
    };
    // Each family is checked twice: its sample, and the type announced for it. The names ending in
    // _total are the counters; the queue, the batches in flight and the last duration can fall
    // again and are gauges.
    for (const auto& row : figures) {
        EXPECT_EQ(samples(writer, row.family),
                  std::vector<std::string>{std::string(row.family) + " " + row.sample});
        EXPECT_NE(writer.find(std::string("# TYPE ") + row.family + " " + row.type + "\n"),
                  std::string::npos)
            << row.family;
    }

    // A mark that could not be read is left out, never guessed.
    round.rules[0].segmentState.reset();
    round.rules[0].measurement.value.reset();
    const std::string unread = zpe::monitor::renderExposition(round);
    EXPECT_TRUE(samples(unread, "zantoperfevent_rule_reached").empty()) << unread;
    EXPECT_EQ(samples(unread, "zantoperfevent_rule_consecutive_checks").size(), 1u);
    // Nor is a missing value: the rule's value series goes while its info stays.
    EXPECT_TRUE(samples(unread, "zantoperfevent_rule_value").empty()) << unread;
    EXPECT_EQ(samples(unread, "zantoperfevent_rule_info").size(), 1u);
}

// What the fleet's alerts read of each rule: its value in the base unit, and its texts and
// settings as labels of an info series, as the rule has them. A max_retry below 1 reaches at
// the first check and a negative min_check means none, as the policy has them; a
// description that is not UTF-8 keeps the scrape valid.
TEST(ExpositionTest, EachRulesValueAndWhatItsAlertsQuote) {
    const std::string identity =
        "rule=\"3_web_4_1\",kind=\"service\",object=\"web\",resource=\"memory\",level=\"1\"";
    // The info column holds the labels after the identity, in their exact order. Empty texts give
    // no label at all, so the second case ends at interval="0" with no display_name, description
    // or runbook_url.
    const struct {
        const char* what;
        int maxRetry;
        int minCheck;
        std::string description;
        std::string displayName;
        std::string runbook;
        std::string info;  // the labels after the rule's identity
    } cases[] = {
        {"plain", 3, 10, "the front end", "Web server", "https://wiki/web",
         "severity=\"warning\",threshold=\"512\",unit=\"MiB\",checks=\"3\",interval=\"10\","
         "display_name=\"Web server\",description=\"the front "
         "end\",runbook_url=\"https://wiki/web\""},
        {"max_retry 0, negative min_check", 0, -5, "", "", "",
         "severity=\"warning\",threshold=\"512\",unit=\"MiB\",checks=\"1\",interval=\"0\""},
        {"a description that is not UTF-8", 1, 0, "caf\xe9 \"x\"\n", "", "",
         "severity=\"warning\",threshold=\"512\",unit=\"MiB\",checks=\"1\",interval=\"0\","
         "description=\"caf\\\\xe9 \\\"x\\\"\\n\""},
    };
    for (const auto& c : cases) {
        RoundFigures round;
        // The rule is made with defaults first and then given its texts and settings. Its name is
        // already fixed as "3_web_4_1" by then and does not change.
        RuleFigures figures = rule(3, "web", ZANTOPERFEVENT_RESOURCE_MEMORY, 768, 1, 512);
        zpe::test::changeRule(figures, [&](zpe::monitor::RuleDescription& r) {
            r.severity = "warning";
            r.maxRetry = c.maxRetry;
            r.minCheck = c.minCheck;
            r.description = c.description;
            r.displayName = c.displayName;
            r.runbookUrl = c.runbook;
        });
        round.rules.push_back(figures);
        const std::string text = zpe::monitor::renderExposition(round);
        // The value is in bytes, 768 times 1048576 being 805306368, while the info series beside
        // it quotes the threshold as 512 with the unit MiB, as the rule was set.
        EXPECT_EQ(samples(text, "zantoperfevent_rule_value"),
                  std::vector<std::string>{"zantoperfevent_rule_value{" + identity + "} 805306368"})
            << c.what;
        // In the last case two steps follow each other. The byte 0xe9 first becomes the text \xe9,
        // and then the label's escaping doubles that backslash; the quotes get a backslash and the
        // newline becomes \n. In the other order the added backslash would stay single and the
        // label would be malformed.
        EXPECT_EQ(
            samples(text, "zantoperfevent_rule_info"),
            std::vector<std::string>{"zantoperfevent_rule_info{" + identity + "," + c.info + "} 1"})
            << c.what;
    }
}

TEST(ExpositionTest, LabelValuesAreEscaped) {
    RoundFigures round;
    // The three characters that the text format escapes in a label value are all in this name. A
    // raw newline would cut the sample in two, and a raw quote would end the label early.
    round.rules.push_back(rule(3, "a\"b\\c\nd", ZANTOPERFEVENT_RESOURCE_CPU, 1));
    const std::string text = zpe::monitor::renderExposition(round);
    EXPECT_EQ(samples(text, "zantoperfevent_service_cpu_usage_ratio"),
              std::vector<std::string>{
                  "zantoperfevent_service_cpu_usage_ratio{service=\"a\\\"b\\\\c\\nd\"} 0.01"});
}

// Every family has HELP and TYPE lines before its samples, and the real promtool finds
// nothing to say about a round with every kind of quantity, present and missing.
TEST(ExpositionTest, PassesPromtoolWithNoFinding) {
    RoundFigures round;
    round.startedAt = 1700000000;
    // The two LUN rules share an object but belong to different families, and two of the three
    // service and LUN pairs mix a present with a missing value, so samples, availability and
    // reasons all occur in one text.
    round.rules = {rule(0, "", ZANTOPERFEVENT_RESOURCE_CPU, 12),
                   rule(0, "", ZANTOPERFEVENT_RESOURCE_LOAD_5MIN, std::nullopt),
                   rule(1, "/volume1", 0, 5),
                   rule(2, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR, std::nullopt),
                   rule(2, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR, 3),
                   rule(3, "web", ZANTOPERFEVENT_RESOURCE_DISK_IO, 0.5),
                   rule(3, "web", ZANTOPERFEVENT_RESOURCE_MEMORY, std::nullopt),
                   rule(4, "", ZANTOPERFEVENT_RESOURCE_TMP_USAGE, 7),
                   rule(4, "", ZANTOPERFEVENT_RESOURCE_CRASH_DUMP, 0)};
    // Adds a counter with its _total name, since the lint treats counters differently from gauges.
    round.historyWriteFailures = 3;
    const std::string text = zpe::monitor::renderExposition(round);
    std::string current;
    int help = 0;
    int type = 0;
    // Walks the text and remembers the family named by the latest comment line. Each sample has to
    // begin with that name, which fails when a family's samples are scattered or come before their
    // HELP and TYPE lines.
    for (const std::string& line : lines(text)) {
        std::istringstream words(line);
        std::string first, second, name;
        words >> first >> second >> name;
        if (first == "#") {
            help += second == "HELP" ? 1 : 0;
            type += second == "TYPE" ? 1 : 0;
            current = name;
        } else {
            EXPECT_EQ(line.compare(0, current.size(), current), 0) << line << " outside its family";
        }
    }
    // Equal counts mean that no family has one line without the other. The lower bound makes sure
    // that the loop saw a real exposition: an empty text would pass all the checks before it.
    EXPECT_EQ(help, type);
    EXPECT_GT(help, 10);

    // The checks above have already run by now, so a machine without promtool skips the lint
    // alone.
    if (access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    const std::string path = "/tmp/exposition_test.prom";
    zpe::test::writeFile(path, text);
    // The tool reads the metrics from its standard input, and the redirection needs a shell.
    const zpe::test::ToolResult lint =
        zpe::test::runProgram("/bin/sh", {"-c", "promtool check metrics < " + path});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // Output of any kind fails the test, even with a status of 0, so a remark that promtool does
    // not count as an error is noticed as well.
    EXPECT_EQ(lint.out + lint.err, "");
}

}  // namespace
