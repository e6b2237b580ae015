// zantoperfevent rules export --format prometheus: the alerting-rule file of the enabled
// rules, checked and unit-tested by the real promtool.

#include "rules_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoperfevent/ValueGetter.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

using zpe::test::runProgram;
using zpe::test::runTool;
using zpe::test::writeFile;

// Builds a rule whose name follows from its parts: type 3, web, resource 0 and level 1 give
// 3_web_0_1, the form the expected texts use. An empty service leaves two underscores together, as
// in 0__4_0. The service field carries the object's name whatever the type, so the name of a LUN
// goes there too.
ZANTOPERFEVENT_CONF_SETTING setting(int type, const char* service, int resource, int level,
                                    int threshold, int maxRetry, int minCheck, bool enable = true) {
    ZANTOPERFEVENT_CONF_SETTING rule{};
    // snprintf keeps within the field and ends it with a null; a longer name would be cut without
    // notice.
    std::snprintf(rule.name, sizeof(rule.name), "%d_%s_%d_%d", type, service, resource, level);
    std::snprintf(rule.service, sizeof(rule.service), "%s", service);
    rule.type = type;
    rule.resource = resource;
    rule.level = level;
    rule.threshold = threshold;
    rule.max_retry = maxRetry;
    rule.min_check = minCheck;
    rule.enable = enable ? 1 : 0;
    return rule;
}

// Looks at the same fixed path that runProgram is given, so a promtool elsewhere in PATH does not
// count.
bool hasPromtool() {
    return access("/usr/bin/promtool", X_OK) == 0;
}

// Five enabled rules and a disabled one, covering levels 0, 1 and 2, a max_retry and a min_check
// of 0, and names with a quote, a backslash and a newline to escape. The tests depend on their
// number and order: another enabled rule changes the totals given to expectPromtoolChecks and the
// expected groups.
std::vector<ZANTOPERFEVENT_CONF_SETTING> sampleRules() {
    using namespace ZANTO_PERF_EVENT;
    return {
        setting(3, "web", ZANTOPERFEVENT_RESOURCE_CPU, 1, 50, 3, 10),
        setting(3, "db", ZANTOPERFEVENT_RESOURCE_MEMORY, 0, 512, 0, 5),  // max_retry 0 acts as 1
        setting(2, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR, 2, 20, 2, 0),
        setting(0, "", ZANTOPERFEVENT_RESOURCE_MEMORY, 0, 90, 3, 10, false),  // disabled
        setting(3, "a\"b\\c", ZANTOPERFEVENT_RESOURCE_DISK_IO, 0, 1, 1, 1),
        // Braces would be template actions in an annotation.
        setting(3, "{{ x }}\n", ZANTOPERFEVENT_RESOURCE_CPU, 0, 1, 1, 1),
    };
}

// Each entry is searched for as plain text anywhere in the file. One that spans several lines also
// fixes their order and indentation, but the entries themselves may stand in any order.
void expectLines(const std::string& yaml, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_NE(yaml.find(line), std::string::npos) << line << "\nin\n" << yaml;
    }
}

// The argument rules counts all alerts in the file, the three about the watcher included. Without
// promtool this does nothing, and only the caller's text comparisons apply.
void expectPromtoolChecks(const std::string& yaml, int rules) {
    if (!hasPromtool()) {
        return;
    }
    writeFile("/tmp/rules.yml", yaml);
    const auto checked = runProgram("/usr/bin/promtool", {"check", "rules", "/tmp/rules.yml"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    // The count also catches a rule that was dropped or written twice, which a valid file would
    // not reveal.
    EXPECT_NE(checked.out.find("SUCCESS: " + std::to_string(rules) + " rules found"),
              std::string::npos)
        << checked.out;
}

// By default each alert is the appliance's own mark, with no for:, and carries the
// appliance's name; the alerts about the watcher follow in a group of their own.
TEST(RulesExportTest, ByDefaultOneAlertPerEnabledRuleOnItsMark) {
    const std::string yaml = zpe::monitor::prometheusAlertRules(sampleRules());
    // Multiplying by zantoperfevent_appliance_info, whose value is 1, leaves the mark as it is and
    // brings in the appliance label that the summary prints. Of the two rounds of escaping, the
    // first turns a quote into a backslash and a quote, the second makes that three backslashes
    // and a quote; a single backslash ends up as four. The literals here escape all of it once
    // more for C++. Level 1 gives the severity warning, level 2 critical.
    expectLines(
        yaml,
        {
            "  - name: \"zantoperfevent\"\n    rules:\n"
            "      - alert: ZantoPerfEventServiceCpu\n"
            "        expr: \"(zantoperfevent_rule_reached{rule=\\\"3_web_0_1\\\"} == 1) * "
            "on(instance, "
            "job) group_left(appliance) zantoperfevent_appliance_info\"\n"
            "        labels:\n"
            "          rule: \"3_web_0_1\"\n"
            "          kind: \"service\"\n"
            "          object: \"web\"\n"
            "          resource: \"cpu\"\n"
            "          level: \"1\"\n"
            "          severity: \"warning\"\n"
            "        annotations:\n"
            "          summary: \"{{ $labels.appliance }} ({{ $labels.instance }}): service web: "
            "cpu "
            "at or above 50 %\"\n",
            "          level: \"2\"\n          severity: \"critical\"\n",
            // The rule's name is escaped for PromQL, then for YAML.
            "rule=\\\"3_a\\\\\\\"b\\\\\\\\c_5_0\\\"",
            "summary: \"{{ $labels.appliance }} ({{ $labels.instance }}): service {{ \\\"{{ x "
            "}}\\\\x0a\\\" }}: cpu",
            "  - name: zantoperfevent-watcher\n    rules:\n"
            "      - alert: ZantoPerfEventMonitorDown\n"
            "        expr: \"up{job=\\\"zantoperfevent\\\"} == 0\"\n",
            "      - alert: ZantoPerfEventResourceMonitorDown\n"
            "        expr: \"(zantoperfevent_resource_monitor_up == 0) * on(instance, job) "
            "group_left(appliance) zantoperfevent_appliance_info\"\n",
            "      - alert: ZantoPerfEventMonitorStalled\n"
            "        expr: \"(time() - zantoperfevent_monitor_last_round_timestamp_seconds > 3 * "
            "zantoperfevent_monitor_interval_seconds) * on(instance, job) group_left(appliance) "
            "zantoperfevent_appliance_info\"\n",
        });
    // The mark already stands for max_retry checks in a row, so a for: would delay the alert a
    // second time. The search covers the whole file, so the watcher's alerts may not have one
    // either.
    EXPECT_EQ(yaml.find("for:"), std::string::npos) << yaml;
    EXPECT_EQ(yaml.find("0__4_0"), std::string::npos) << "a disabled rule was exported";
    // Five enabled rules plus the three alerts about the watcher.
    expectPromtoolChecks(yaml, 8);
}

// --evaluate values keeps the value form: the quantity in base units, at or above the
// threshold, for (max_retry - 1) x min_check, when the monitor reaches the rule.
TEST(RulesExportTest, TheValueFormFiresWhenTheMonitorWould) {
    zpe::monitor::ExportOptions options;
    options.evaluate = zpe::monitor::Evaluate::Values;
    // Thresholds are converted to the metric's base unit: 50 % to 0.5, 512 to 512 x 1048576 =
    // 536870912 bytes, a latency of 20 to 0.02 s. The wait for web is (3 - 1) x 10 = 20 s. For
    // lun-a it is (2 - 1) x 0 = 0, and with nothing to wait for, labels must follow expr directly.
    const std::string yaml = zpe::monitor::prometheusAlertRules(sampleRules(), options);
    expectLines(
        yaml,
        {
            "        expr: \"(zantoperfevent_service_cpu_usage_ratio{service=\\\"web\\\"} >= 0.5) "
            "* "
            "on(instance, job) group_left(appliance) zantoperfevent_appliance_info\"\n"
            "        for: 20s\n",
            // max_retry 0 and 1 reach at the first check: no for:.
            "        expr: \"(zantoperfevent_service_memory_bytes{service=\\\"db\\\"} >= "
            "536870912) * "
            "on(instance, job) group_left(appliance) zantoperfevent_appliance_info\"\n"
            "        labels:\n",
            "        expr: \"(zantoperfevent_lun_latency_seconds{lun=\\\"lun-a\\\"} >= 0.02) * "
            "on(instance, job) group_left(appliance) zantoperfevent_appliance_info\"\n"
            "        labels:\n",
            "        expr: "
            "\"(zantoperfevent_service_disk_io_bytes_per_second{service=\\\"a\\\\\\\"b"
            "\\\\\\\\c\\\"} >= 1048576)",
        });
    expectPromtoolChecks(yaml, 8);
}

// Rules chosen by name or kind, spread over groups, and matched to some instances only.
TEST(RulesExportTest, SelectionGroupsAndInstanceMatcher) {
    using zpe::monitor::GroupBy;
    // An empty list selects everything. Names and kinds narrow together: 3_web_0_1 is a service,
    // so asking for it with kind lun leaves no rule and no group. Groups come in the order of
    // their first rule, so by kind the services listed after lun-a join the first group. The
    // disabled system rule makes no group. Group names are compared as escaped in the file, hence
    // the \x0a for a newline.
    const struct {
        const char* what;
        std::vector<std::string> rules;
        std::vector<std::string> kinds;
        GroupBy groupBy;
        std::vector<std::string> groups;  // the rule groups, the watcher's excepted
    } cases[] = {
        {"all", {}, {}, GroupBy::None, {"zantoperfevent"}},
        {"by kind", {}, {}, GroupBy::Kind, {"zantoperfevent-service", "zantoperfevent-lun"}},
        {"by object",
         {},
         {},
         GroupBy::Object,
         {"zantoperfevent-service-web", "zantoperfevent-service-db", "zantoperfevent-lun-lun-a",
          "zantoperfevent-service-a\\\"b\\\\c", "zantoperfevent-service-{{ x }}\\x0a"}},
        {"one kind", {}, {"lun"}, GroupBy::Kind, {"zantoperfevent-lun"}},
        {"two names",
         {"3_web_0_1", "3_db_4_0"},
         {},
         GroupBy::Object,
         {"zantoperfevent-service-web", "zantoperfevent-service-db"}},
        {"a name and another kind", {"3_web_0_1"}, {"lun"}, GroupBy::None, {}},
    };
    for (const auto& c : cases) {
        zpe::monitor::ExportOptions options;
        options.rules = c.rules;
        options.kinds = c.kinds;
        options.groupBy = c.groupBy;
        const std::string yaml = zpe::monitor::prometheusAlertRules(sampleRules(), options);
        std::vector<std::string> groups;
        // Finds the groups by their quoted names. The watcher's group has its name unquoted, so it
        // is passed over here and checked separately below.
        for (size_t at = yaml.find("  - name: \""); at != std::string::npos;
             at = yaml.find("  - name: \"", at + 1)) {
            // 11 is the length of the text searched for, up to and including the opening quote.
            const size_t begin = at + 11;
            // The name ends at a quote followed by a line break; a quote alone would stop too
            // early at the escaped one inside the name of the fifth rule.
            groups.push_back(yaml.substr(begin, yaml.find("\"\n", begin) - begin));
        }
        EXPECT_EQ(groups, c.groups) << c.what << "\n" << yaml;
        // The watcher's group has to be there even when the selection leaves no rule.
        EXPECT_NE(yaml.find("  - name: zantoperfevent-watcher\n"), std::string::npos) << c.what;
    }

    zpe::monitor::ExportOptions options;
    options.rules = {"3_web_0_1"};
    // A regular expression, matched with =~ on the mark, on the info series and on up. Each
    // backslash is doubled for PromQL and again for YAML, so one becomes four in the file.
    options.instance = "10\\.0\\.0\\..*";
    // Takes the place of the default zantoperfevent in the job matcher of up.
    options.job = "appliances";
    const std::string yaml = zpe::monitor::prometheusAlertRules(sampleRules(), options);
    expectLines(
        yaml,
        {
            "zantoperfevent_rule_reached{rule=\\\"3_web_0_1\\\",instance=~\\\"10\\\\\\\\.0\\\\\\\\."
            "0"
            "\\\\\\\\..*\\\"} == 1) * on(instance, job) group_left(appliance) "
            "zantoperfevent_appliance_info{instance=~\\\"10\\\\\\\\.0\\\\\\\\.0\\\\\\\\..*\\\"}\"",
            "expr: "
            "\"up{job=\\\"appliances\\\",instance=~\\\"10\\\\\\\\.0\\\\\\\\.0\\\\\\\\..*\\\"} == "
            "0\"",
        });
    expectPromtoolChecks(yaml, 4);
}

// The exported file, from a real rule store, under promtool's unit tests: the mark fires at
// the first evaluation after it, a missing value never resolves a marked rule, the value
// form fires (max_retry - 1) x min_check after the threshold is crossed, and the alerts
// about the watcher fire.
TEST(RulesExportTest, PromtoolUnitTestsOfBothFormsAndTheWatcher) {
    if (!hasPromtool()) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    // mkdir makes one level at a time, so the parent comes first. The results are ignored, so
    // directories that already exist do not stop the test.
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    // No level is given and the rule gets level 0, hence the name 3_web_0_0 and the severity info
    // in the expected alerts.
    const auto added =
        runTool({"rules", "add", "--type", "service", "--service", "web", "--resource", "cpu",
                 "--threshold", "50", "--max-retry", "3", "--min-check", "10"});
    ASSERT_EQ(added.status, 0) << added.err;
    // Each of these must end with status 2: an unknown format, the value form asked of json, and
    // an unknown word for --evaluate, --group-by and --kind.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--format", "yaml"},
             {"--format", "json", "--evaluate", "values"},
             {"--format", "prometheus", "--evaluate", "marks"},
             {"--format", "prometheus", "--group-by", "rule"},
             {"--format", "prometheus", "--kind", "disk"},
         }) {
        std::vector<std::string> args = {"rules", "export"};
        args.insert(args.end(), bad.begin(), bad.end());
        const auto refused = runTool(args);
        EXPECT_EQ(refused.status, 2) << bad[bad.size() - 1] << refused.err;
    }
    const auto reached = runTool({"rules", "export", "--format", "prometheus"});
    ASSERT_EQ(reached.status, 0) << reached.err;
    writeFile("/tmp/reached.yml", reached.out);
    const auto values =
        runTool({"rules", "export", "--format", "prometheus", "--evaluate", "values"});
    ASSERT_EQ(values.status, 0) << values.err;
    writeFile("/tmp/values.yml", values.out);

    // Begins with a line break and carries the indentation of the entries under exp_labels, so it
    // can be joined straight after that key, or after an entry already there, as the value form
    // does with service: web. Another depth would break the YAML.
    const std::string labels = R"(
              instance: box:9464
              job: zantoperfevent
              appliance: appl1
              rule: 3_web_0_0
              kind: service
              object: web
              resource: cpu
              level: "0"
              severity: info)";
    const std::string firing = R"(
          - exp_labels:)" + labels +
                               R"(
            exp_annotations:
              summary: "appl1 (box:9464): service web: cpu at or above 50 %"
              description: "Rule 3_web_0_0 (level 0) on appl1 (box:9464): the appliance marks it reached: zantoperfevent_service_cpu_usage_ratio at or above its threshold of 50 % on 3 consecutive checks.")";
    // For the watcher alerts joined with the info series. The alert on a target that is down is
    // built on up alone and has no appliance label, so it spells out its own labels.
    const std::string critical = R"(
              instance: box:9464
              job: zantoperfevent
              appliance: appl1
              severity: critical)";
    // 1x30 is a sample of 1 and thirty repeats, so at steps of 10 s it lasts to 300 s, past the
    // last evaluation. The joined alerts need it: with no info series to match, the product is
    // empty and nothing fires.
    const std::string info =
        "      - series: "
        "'zantoperfevent_appliance_info{instance=\"box:9464\",job=\"zantoperfevent\","
        "appliance=\"appl1\",version=\"1.0.0\"}'\n        values: '1x30'\n";
    // Holds only the head of the series; its line of values has to follow directly.
    const std::string series =
        "      - series: 'zantoperfevent_rule_reached{instance=\"box:9464\",job=\"zantoperfevent\","
        "rule=\"3_web_0_0\"}'\n";
    // Samples are 10 s apart from 0 s, so the first 1 of the mark falls at 30 s and the next 0 at
    // 120 s, and the alert is tested on both sides of each change. Time starts at 0 here: a last
    // round at 0 s with an interval of 5 s gives 10 > 15 at 10 s, not stalled, and 20 > 15 at 20
    // s, stalled. The resource monitor's series ends at 10 s, but Prometheus looks back for the
    // latest sample, so its 0 still holds at 20 s.
    writeFile("/tmp/rules_test.yml", R"(evaluation_interval: 10s
tests:
  # The mark: 1 from 30 s, gone from 80 s to 110 s (the daemon's values missing leave the
  # mark; a missing mark is a monitor gone), 0 from 120 s.
  - interval: 10s
    input_series:
)" + info + series + R"(        values: '0 0 0 1 1 1 1 1 1 1 1 1 0 0'
    alert_rule_test:
      - eval_time: 20s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts: []
      - eval_time: 30s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts:)" + firing + R"(
      - eval_time: 110s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts:)" + firing + R"(
      - eval_time: 120s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts: []
  # The watcher: a target down, the service down, a round that stopped at 0 s with an
  # interval of 5 s.
  - interval: 10s
    input_series:
)" + info + R"(      - series: 'up{instance="box:9464",job="zantoperfevent"}'
        values: '1 1 0'
      - series: 'zantoperfevent_resource_monitor_up{instance="box:9464",job="zantoperfevent"}'
        values: '1 0'
      - series: 'zantoperfevent_monitor_interval_seconds{instance="box:9464",job="zantoperfevent"}'
        values: '5x30'
      - series: 'zantoperfevent_monitor_last_round_timestamp_seconds{instance="box:9464",job="zantoperfevent"}'
        values: '0x30'
    alert_rule_test:
      - eval_time: 10s
        alertname: ZantoPerfEventMonitorStalled
        exp_alerts: []
      - eval_time: 20s
        alertname: ZantoPerfEventMonitorDown
        exp_alerts:
          - exp_labels:
              instance: box:9464
              job: zantoperfevent
              severity: critical
            exp_annotations:
              summary: "box:9464: the performance-event monitor is down"
              description: "Prometheus cannot scrape the monitor at box:9464 (job zantoperfevent): its rules are not evaluated."
      - eval_time: 20s
        alertname: ZantoPerfEventResourceMonitorDown
        exp_alerts:
          - exp_labels:)" + critical + R"(
            exp_annotations:
              summary: "appl1 (box:9464): the resource-monitoring service is down"
              description: "The monitor on appl1 (box:9464) gets no answer from the resource-monitoring service: the rules on the system and on volumes have no value, and keep their marks."
      - eval_time: 20s
        alertname: ZantoPerfEventMonitorStalled
        exp_alerts:
          - exp_labels:)" + critical + R"(
            exp_annotations:
              summary: "appl1 (box:9464): the performance-event monitor has stalled"
              description: "The monitor on appl1 (box:9464) last started a round 20s ago, more than three of its intervals."
)");
    // Puts the list of rule files in front of the tests written above, so that file has to exist
    // first. promtool resolves reached.yml relative to the test file, which is why both are in
    // /tmp.
    writeFile("/tmp/reached_test.yml",
              "rule_files:\n  - reached.yml\n" + zpe::test::readFile("/tmp/rules_test.yml"));
    const auto tested = runProgram("/usr/bin/promtool", {"test", "rules", "/tmp/reached_test.yml"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;

    // The value form: samples every 10 s, above the threshold from 20 s to 140 s: the
    // monitor reaches the rule at its third check, 20 s after the first.
    writeFile("/tmp/values_test.yml", R"(rule_files:
  - values.yml
evaluation_interval: 10s
tests:
  - interval: 10s
    input_series:
)" + info + R"(      - series: 'zantoperfevent_service_cpu_usage_ratio{instance="box:9464",job="zantoperfevent",service="web"}'
        values: '0.1 0.1 0.6x12 0.1x6'
    alert_rule_test:
      - eval_time: 30s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts: []
      - eval_time: 40s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts:
          - exp_labels:
              service: web)" + labels + R"(
            exp_annotations:
              summary: "appl1 (box:9464): service web: cpu at or above 50 %"
              description: "Rule 3_web_0_0 (level 0) on appl1 (box:9464): zantoperfevent_service_cpu_usage_ratio is 60%, at or above its threshold of 50 % for 20 s."
      - eval_time: 150s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts: []
)");
    // 0.6x12 makes thirteen samples, from 20 s to 140 s. The alert is pending at 20 s and 30 s and
    // fires at 40 s, when for: 20s has passed; the 0.1 at 150 s clears it at once. Its value, 0.6
    // times the info series' 1, is what the description prints as 60%.
    const auto valued = runProgram("/usr/bin/promtool", {"test", "rules", "/tmp/values_test.yml"});
    EXPECT_EQ(valued.status, 0) << valued.out << valued.err;
}

}  // namespace
