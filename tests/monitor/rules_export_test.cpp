// zantoperfevent rules export --format prometheus: one alerting-rule file for the whole
// fleet, checked and unit-tested by the real promtool against the series that the boxes
// expose, with the texts that the boxes' own events carry.

#include "rules_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errors.h"
#include "events.h"
#include "kinds.h"
#include "monitor/WebCpuEvent.h"
#include "support/RunTool.h"

namespace {

using zpe::test::runProgram;
using zpe::test::runTool;
using zpe::test::writeFile;

// Looks at the same fixed path that runProgram is given, so a promtool elsewhere in PATH does not
// count.
bool hasPromtool() {
    return access("/usr/bin/promtool", X_OK) == 0;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The names of the rule groups, the watcher's excepted, and of their alerts.
std::vector<std::string> groupsAndAlerts(const std::string& yaml) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = yaml.find("\n  - name: \"", at)) != std::string::npos) {
        const size_t begin = at + 12;
        out.push_back(yaml.substr(begin, yaml.find('"', begin) - begin) + ":");
        const size_t next = yaml.find("\n  - name: ", begin);
        for (size_t alert = yaml.find("- alert: ", begin); alert < next;
             alert = yaml.find("- alert: ", alert + 1)) {
            out.back() += " " + yaml.substr(alert + 9, yaml.find('\n', alert) - alert - 9);
        }
        at = begin;
    }
    return out;
}

void expectPromtoolChecks(const std::string& yaml, size_t rules, const std::string& what) {
    if (!hasPromtool()) {
        return;
    }
    writeFile("/tmp/rules.yml", yaml);
    const auto checked = runProgram("/usr/bin/promtool", {"check", "rules", "/tmp/rules.yml"});
    EXPECT_EQ(checked.status, 0) << what << checked.out << checked.err;
    EXPECT_NE(checked.out.find("SUCCESS: " + std::to_string(rules) + " rules found"),
              std::string::npos)
        << what << checked.out;
}

// The file names no box's rule: one alert per kind and resource, whatever the store holds,
// and the watcher's four. The options choose among those alerts and spread them over groups.
TEST(RulesExportTest, OneFileForTheFleetChosenByKindRuleAndGroup) {
    using zpe::monitor::GroupBy;
    size_t pairs = 0;
    for (const zpe::tools::PairFacts& pair : zpe::tools::allPairs()) {
        (void)pair;
        ++pairs;
    }
    const struct {
        const char* what;
        std::vector<std::string> rules;
        std::vector<std::string> kinds;
        GroupBy groupBy;
        std::vector<std::string> groups;  // with their alerts; all of them when empty
    } cases[] = {
        {"all", {}, {}, GroupBy::None, {}},
        {"one kind",
         {},
         {"lun"},
         GroupBy::None,
         {"zantoperfevent: ZantoPerfEventLunLunFirst ZantoPerfEventLunLunSecond"}},
        {"by kind",
         {},
         {"lun", "volume"},
         GroupBy::Kind,
         {"zantoperfevent-volume: ZantoPerfEventVolumeDiskIo",
          "zantoperfevent-lun: ZantoPerfEventLunLunFirst ZantoPerfEventLunLunSecond"}},
        {"by resource",
         {},
         {"service"},
         GroupBy::Resource,
         {"zantoperfevent-service-cpu: ZantoPerfEventServiceCpu",
          "zantoperfevent-service-memory: ZantoPerfEventServiceMemory",
          "zantoperfevent-service-disk-io: ZantoPerfEventServiceDiskIo"}},
        {"two names, a volume's of any resource",
         {"3_web_0_1", "1_/volume1_0_2"},
         {},
         GroupBy::None,
         {"zantoperfevent: ZantoPerfEventVolumeDiskIo ZantoPerfEventServiceCpu"}},
        {"a name and another kind", {"3_web_0_1"}, {"lun"}, GroupBy::None, {"none"}},
    };
    for (const auto& c : cases) {
        zpe::monitor::ExportOptions options;
        options.rules = c.rules;
        options.kinds = c.kinds;
        options.groupBy = c.groupBy;
        const std::string yaml = zpe::monitor::prometheusAlertRules(options);
        const std::vector<std::string> groups = groupsAndAlerts(yaml);
        size_t alerts = pairs;
        if (c.groups.empty()) {
            EXPECT_EQ(groups.size(), 1u) << c.what;
            EXPECT_EQ(count(yaml, "- alert: "), pairs + 4) << c.what;
        } else if (c.groups[0] == "none") {
            alerts = 0;
            EXPECT_TRUE(groups.empty()) << c.what << yaml;
        } else {
            EXPECT_EQ(groups, c.groups) << c.what;
            alerts = count(yaml, "- alert: ") - 4;
        }
        EXPECT_NE(yaml.find("  - name: zantoperfevent-watcher\n"), std::string::npos) << c.what;
        expectPromtoolChecks(yaml, alerts + 4, c.what);
    }

    // The rules' names and the instance matcher go into every selector, quoted for RE2,
    // PromQL and YAML in turn.
    zpe::monitor::ExportOptions options;
    options.rules = {"3_a.b_0_1"};
    options.instance = "10\\.0\\..*";
    options.job = "appliances";
    const std::string yaml = zpe::monitor::prometheusAlertRules(options);
    EXPECT_NE(
        yaml.find(
            "zantoperfevent_rule_reached{kind=\\\"service\\\",resource=\\\"cpu\\\","
            "rule=~\\\"3_a\\\\\\\\.b_0_1\\\",instance=~\\\"10\\\\\\\\.0\\\\\\\\..*\\\"}[2m]) == 1"),
        std::string::npos)
        << yaml;
    EXPECT_NE(
        yaml.find("up{job=\\\"appliances\\\",instance=~\\\"10\\\\\\\\.0\\\\\\\\..*\\\"} == 0"),
        std::string::npos)
        << yaml;
    expectPromtoolChecks(yaml, 1 + 4, "names");
    options.rules = {"web"};
    EXPECT_THROW(zpe::monitor::prometheusAlertRules(options), zpe::tools::UsageError);
}

// The tool's options: what it refuses, and a file that is the same whatever the store holds.
TEST(RulesExportTest, TheToolsOptions) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    const auto before = runTool({"rules", "export", "--format", "prometheus"});
    ASSERT_EQ(before.status, 0) << before.err;
    const auto added =
        runTool({"rules", "add", "--type", "service", "--service", "web", "--resource", "cpu",
                 "--threshold", "50", "--max-retry", "3", "--min-check", "10"});
    ASSERT_EQ(added.status, 0) << added.err;
    const auto after = runTool({"rules", "export", "--format", "prometheus"});
    EXPECT_EQ(after.out, before.out);
    // Bad usage exits with 2; a selector that selects no rule is a failure, 1.
    const struct {
        std::vector<std::string> args;
        int status;
    } refusals[] = {
        {{"--format", "yaml"}, 2},
        {{"--format", "json", "--evaluate", "values"}, 2},
        {{"--format", "prometheus", "--evaluate", "marks"}, 2},
        {{"--format", "prometheus", "--group-by", "object"}, 2},
        {{"--format", "prometheus", "--kind", "disk"}, 2},
        {{"--format", "prometheus", "--rule", "3_web"}, 1},
    };
    for (const auto& refusal : refusals) {
        std::vector<std::string> args = {"rules", "export"};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        const auto refused = runTool(args);
        EXPECT_EQ(refused.status, refusal.status) << refusal.args.back() << refused.err;
    }
}

// A rule's event on the box, whose texts the fleet's alert must repeat.
zpe::monitor::Event boxEvent(const std::string& appliance, int threshold,
                             std::optional<double> value, const std::string& description) {
    zpe::monitor::Event event =
        zpe::test::webCpuEvent(zpe::monitor::EventType::Reached, appliance, value);
    event.threshold = threshold;
    event.description = description;
    return event;
}

std::string expectedAlert(const zpe::monitor::Event& event, const std::string& runbook) {
    return R"(
          - exp_labels:
              appliance: )" +
           event.appliance + R"(
              rule: 3_web_0_1
              kind: service
              object: web
              resource: cpu
              level: "1"
              severity: warning
            exp_annotations:
              summary: ")" +
           zpe::monitor::eventMessage(event) + R"("
              description: ")" +
           zpe::monitor::eventDetails(event) + R"("
              runbook_url: ")" +
           runbook + "\"";
}

// The exported file under promtool's unit tests, fed the series of two boxes whose rule
// 3_web_0_1 differs: each alert carries the box's labels and no scrape's (instance, job),
// quotes that box's own threshold and value in the texts that the box's events carry, stays
// one alert when the threshold changes, says "no value" while the box marks the rule
// without one, and resolves at the mark's clearing, for good: the cleared mark's leaving
// the scrapes brings back no alert. The value form compares the value with
// the box's threshold. The watcher's alerts have the box's names and labels, and a round
// time from before a restart of Prometheus is not taken for a stall.
TEST(RulesExportTest, PromtoolUnitTestsAgainstTwoBoxesSeries) {
    if (!hasPromtool()) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    writeFile("/tmp/reached.yml", zpe::monitor::prometheusAlertRules());
    zpe::monitor::ExportOptions values;
    values.evaluate = zpe::monitor::Evaluate::Values;
    writeFile("/tmp/values.yml", zpe::monitor::prometheusAlertRules(values));

    const auto box = [](int n) {
        return "instance=\"box" + std::to_string(n) + ":9464\",job=\"zantoperfevent\"";
    };
    const std::string rule =
        "rule=\"3_web_0_1\",kind=\"service\",object=\"web\",resource=\"cpu\",level=\"1\"";
    const auto info = [&](int n, int threshold, const std::string& more) {
        return "      - series: 'zantoperfevent_rule_info{" + box(n) + "," + rule +
               ",severity=\"warning\",threshold=\"" + std::to_string(threshold) +
               "\",unit=\"%\",checks=\"3\",interval=\"10\",display_name=\"Web server\"" + more +
               "}'\n";
    };
    const auto series = [&](const std::string& family, int n, bool ofRule) {
        return "      - series: '" + family + "{" + box(n) + (ofRule ? "," + rule : "") + "}'\n";
    };
    // Box 2 is cut off from 130 s to 160 s: its scrapes fail, and its series go stale.
    const std::string cut = "x12 stale _x3 ";
    const auto appliance = [&](int n) {
        return "      - series: 'zantoperfevent_appliance_info{" + box(n) + ",appliance=\"appl" +
               std::to_string(n) + "\",version=\"1.0.0\"}'\n        values: '1" +
               (n == 2 ? cut + "1x4" : "x20") + "'\n";
    };
    // Box 1: threshold 50 until 50 s, then 60; its value 62 % until 80 s, then none. Box 2:
    // threshold 80, value 90 %. Both marked from 20 s; box 1 cleared at 120 s, and its mark
    // missing from the scrapes from 150 s to 170 s, as while its monitor restarts.
    const std::string input =
        appliance(1) + appliance(2) + info(1, 50, ",description=\"the front end\"") +
        "        values: '1x5 stale'\n" + info(1, 60, ",description=\"the front end\"") +
        "        values: '_x6 1x13'\n" +
        info(2, 80, ",runbook_url=\"https://wiki/appl2/3_web_0_1\"") + "        values: '1" + cut +
        "1x4'\n" + series("zantoperfevent_rule_reached", 1, true) +
        "        values: '0 0 1x9 0x2 stale _x2 0x2'\n" +
        series("zantoperfevent_rule_reached", 2, true) +
        "        values: '0 0 1x10 stale _x3 1x4'\n" +
        series("zantoperfevent_rule_value", 1, true) + "        values: '0.62x8 stale'\n" +
        series("zantoperfevent_rule_value", 2, true) + "        values: '0.9" + cut + "0.9x4'\n" +
        series("zantoperfevent_rule_threshold", 1, true) + "        values: '0.5x20'\n" +
        series("zantoperfevent_rule_threshold", 2, true) + "        values: '0.8x20'\n";
    const std::string appl2 =
        expectedAlert(boxEvent("appl2", 80, 90, ""), "https://wiki/appl2/3_web_0_1");
    // Held through the cut, without a value to quote.
    const std::string appl2CutOff =
        expectedAlert(boxEvent("appl2", 80, std::nullopt, ""), "https://wiki/appl2/3_web_0_1");
    const auto appl1 = [&](int threshold, std::optional<double> value) {
        return expectedAlert(boxEvent("appl1", threshold, value, "the front end"), "");
    };
    const auto at = [](int seconds, const std::string& alerts) {
        return "      - eval_time: " + std::to_string(seconds) +
               "s\n        alertname: ZantoPerfEventServiceCpu\n        exp_alerts:" +
               (alerts.empty() ? " []" : alerts) + "\n";
    };
    writeFile("/tmp/reached_test.yml",
              "rule_files:\n  - reached.yml\nevaluation_interval: 10s\ntests:\n  - interval: "
              "10s\n    input_series:\n" +
                  input + "    alert_rule_test:\n" + at(10, "") + at(20, appl1(50, 62) + appl2) +
                  at(60, appl1(60, 62) + appl2) + at(90, appl1(60, std::nullopt) + appl2) +
                  at(120, appl2) + at(150, appl2CutOff));
    const auto tested = runProgram("/usr/bin/promtool", {"test", "rules", "/tmp/reached_test.yml"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;

    // The value form: box 1's value at or above its threshold until it has none, whatever
    // the mark.
    writeFile("/tmp/values_test.yml",
              "rule_files:\n  - values.yml\nevaluation_interval: 10s\ntests:\n  - interval: "
              "10s\n    input_series:\n" +
                  input + "    alert_rule_test:\n" + at(10, appl1(50, 62) + appl2) + at(90, appl2));
    const auto valued = runProgram("/usr/bin/promtool", {"test", "rules", "/tmp/values_test.yml"});
    EXPECT_EQ(valued.status, 0) << valued.out << valued.err;
}

// The watcher's alerts: the service down and a stalled round carry the box's labels
// (appliance, severity) as the monitor posts them itself; a target down names the scrape's
// instance, which only Prometheus knows; the heartbeat is the box's own path's alone.
TEST(RulesExportTest, PromtoolUnitTestsOfTheWatcher) {
    if (!hasPromtool()) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    writeFile("/tmp/reached.yml", zpe::monitor::prometheusAlertRules());
    zpe::monitor::Event down;
    down.type = zpe::monitor::EventType::ServiceDown;
    down.appliance = "appl1";
    zpe::monitor::Event stalled = down;
    stalled.type = zpe::monitor::EventType::Stalled;
    const auto alert = [](const std::string& name, const zpe::monitor::Event* event,
                          const char* severity, int seconds) {
        std::string text = "      - eval_time: " + std::to_string(seconds) +
                           "s\n        alertname: " + name + "\n        exp_alerts:";
        if (severity == nullptr) {
            return text + " []\n";
        }
        text += std::string("\n          - exp_labels:\n") +
                (event != nullptr ? "              appliance: appl1\n"
                                  : "              instance: box1:9464\n"
                                    "              job: zantoperfevent\n") +
                "              severity: " + severity + "\n";
        if (event != nullptr) {
            text += "            exp_annotations:\n              summary: \"" +
                    zpe::monitor::eventMessage(*event) + "\"\n              description: \"" +
                    zpe::monitor::eventDetails(*event) + "\"\n";
        } else {
            text +=
                "            exp_annotations:\n              summary: \"box1:9464: the "
                "performance-event monitor is down\"\n              description: \"Prometheus "
                "cannot scrape the monitor at box1:9464 (job zantoperfevent): its rules are "
                "not evaluated.\"\n";
        }
        return text;
    };
    const std::string box = "{instance=\"box1:9464\",job=\"zantoperfevent\"}";
    // Rounds every 5 s, each round's time scraped 2 s later, until they stop at 40 s.
    writeFile(
        "/tmp/watcher_test.yml",
        "rule_files:\n  - reached.yml\nevaluation_interval: 10s\ntests:\n  - interval: "
        "10s\n    input_series:\n      - series: 'zantoperfevent_appliance_info{instance=\"box1:"
        "9464\",job=\"zantoperfevent\",appliance=\"appl1\",version=\"1.0.0\"}'\n        values: "
        "'1x12'\n      - series: 'up" +
            box +
            "'\n        values: '1x9 0 0'\n      - series: 'zantoperfevent_resource_monitor_up" +
            box +
            "'\n        values: '1 0 1x10'\n      - series: "
            "'zantoperfevent_monitor_interval_seconds" +
            box +
            "'\n        values: '5x12'\n      - series: "
            "'zantoperfevent_monitor_last_round_timestamp_seconds" +
            box + "'\n        values: '-2+10x4 38x8'\n    alert_rule_test:\n" +
            alert("ZantoPerfEventHeartbeat", nullptr, nullptr, 10) +
            alert("ZantoPerfEventResourceMonitorDown", &down, "critical", 10) +
            alert("ZantoPerfEventResourceMonitorDown", nullptr, nullptr, 20) +
            alert("ZantoPerfEventMonitorStalled", nullptr, nullptr, 50) +
            alert("ZantoPerfEventMonitorStalled", &stalled, "critical", 90) +
            alert("ZantoPerfEventMonitorDown", nullptr, nullptr, 90) +
            alert("ZantoPerfEventMonitorDown", nullptr, "critical", 100));
    const auto tested = runProgram("/usr/bin/promtool", {"test", "rules", "/tmp/watcher_test.yml"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

}  // namespace
