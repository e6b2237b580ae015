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

ZANTOPERFEVENT_CONF_SETTING setting(int type, const char* service, int resource, int level,
                                    int threshold, int maxRetry, int minCheck, bool enable = true) {
    ZANTOPERFEVENT_CONF_SETTING rule{};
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

bool hasPromtool() {
    return access("/usr/bin/promtool", X_OK) == 0;
}

TEST(RulesExportTest, OneAlertPerEnabledRuleInBaseUnits) {
    using namespace ZANTO_PERF_EVENT;
    const std::string yaml = zpe::cli::prometheusAlertRules({
        setting(3, "web", ZANTOPERFEVENT_RESOURCE_CPU, 1, 50, 3, 10),
        setting(3, "db", ZANTOPERFEVENT_RESOURCE_MEMORY, 0, 512, 0, 5),  // max_retry 0 acts as 1
        setting(2, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR, 2, 20, 2, 0),
        setting(0, "", ZANTOPERFEVENT_RESOURCE_MEMORY, 0, 90, 3, 10, false),  // disabled
        setting(3, "a\"b\\c", ZANTOPERFEVENT_RESOURCE_DISK_IO, 0, 1, 1, 1),
        // Braces would be template actions in an annotation.
        setting(3, "{{ x }}\n", ZANTOPERFEVENT_RESOURCE_CPU, 0, 1, 1, 1),
    });
    const struct {
        const char* line;
    } expected[] = {
        {"      - alert: ZantoPerfEventServiceCpu\n"
         "        expr: \"zantoperfevent_service_cpu_usage_ratio{service=\\\"web\\\"} >= 0.5\"\n"
         "        for: 30s\n"
         "        labels:\n"
         "          rule: \"3_web_0_1\"\n"
         "          kind: \"service\"\n"
         "          object: \"web\"\n"
         "          resource: \"cpu\"\n"
         "          level: \"1\"\n"},
        {"        expr: \"zantoperfevent_service_memory_bytes{service=\\\"db\\\"} >= 536870912\"\n"
         "        for: 5s\n"},
        // No `for:` when the rule is reached at its first check.
        {"        expr: \"zantoperfevent_lun_latency_seconds{lun=\\\"lun-a\\\"} >= 0.02\"\n"
         "        labels:\n"},
        // The object name is escaped for PromQL, then for YAML.
        {"        expr: \"zantoperfevent_service_disk_io_bytes_per_second{service=\\\"a\\\\\\\"b"
         "\\\\\\\\c\\\"} >= 1048576\"\n"},
    };
    for (const auto& e : expected) {
        EXPECT_NE(yaml.find(e.line), std::string::npos) << e.line << "\nin\n" << yaml;
    }
    EXPECT_EQ(yaml.find("system_memory"), std::string::npos) << "a disabled rule was exported";
    EXPECT_NE(yaml.find("summary: \"service {{ \\\"{{ x }}\\\\x0a\\\" }}: cpu"), std::string::npos)
        << yaml;

    if (!hasPromtool()) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    writeFile("/tmp/rules.yml", yaml);
    const auto checked = runProgram("/usr/bin/promtool", {"check", "rules", "/tmp/rules.yml"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("SUCCESS: 5 rules found"), std::string::npos) << checked.out;
}

// A series that crosses the threshold fires exactly `for:` later, and resolves when it falls
// back; the rule file is the one that the tool exports from a real rule store.
TEST(RulesExportTest, PromtoolUnitTestsFireAfterForAndResolve) {
    if (!hasPromtool()) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    const auto added =
        runTool({"rules", "add", "--type", "service", "--service", "web", "--resource", "cpu",
                 "--threshold", "50", "--max-retry", "3", "--min-check", "10"});
    ASSERT_EQ(added.status, 0) << added.err;
    const auto bad = runTool({"rules", "export", "--format", "json"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    const auto exported = runTool({"rules", "export", "--format", "prometheus"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    writeFile("/tmp/rules.yml", exported.out);

    // Samples every 10 s: above the threshold from 20 s to 140 s, below from 150 s.
    writeFile("/tmp/rules_test.yml", R"(rule_files:
  - rules.yml
evaluation_interval: 10s
tests:
  - interval: 10s
    input_series:
      - series: 'zantoperfevent_service_cpu_usage_ratio{service="web"}'
        values: '0.1 0.1 0.6x12 0.1x6'
    alert_rule_test:
      - eval_time: 40s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts: []
      - eval_time: 50s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts:
          - exp_labels:
              service: web
              rule: 3_web_0_0
              kind: service
              object: web
              resource: cpu
              level: "0"
            exp_annotations:
              summary: "service web: cpu at or above 50 %"
              description: "Rule 3_web_0_0 (level 0): zantoperfevent_service_cpu_usage_ratio is 60%, at or above its threshold of 50 % for 30 s."
      - eval_time: 150s
        alertname: ZantoPerfEventServiceCpu
        exp_alerts: []
)");
    const auto tested = runProgram("/usr/bin/promtool", {"test", "rules", "/tmp/rules_test.yml"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

}  // namespace
