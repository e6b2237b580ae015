// The fleet's view, against the real thing: Debian's Prometheus scrapes the monitor's
// /metrics and a node_exporter that reads the monitor's text file, and evaluates the
// alerting rules that the tool exported; everything on loopback, in the private root. And
// the round's duration, which covers the history's write.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fleet_outputs.h"
#include "monitor/AlertServers.h"
#include "monitor/MonitorProcess.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/RuleModel.h"
#include "support/RunTool.h"

namespace {

using zpe::test::httpGet;
using zpe::test::parseJson;
using zpe::test::Prometheus;
using zpe::test::runTool;
using zpe::test::waitFor;
using zpe::test::writeFile;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* kWork = "/tmp/fleet";
constexpr const char* kTextfileDir = "/tmp/fleet/textfile";

class FleetOutputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {kPrometheus, kNodeExporter, "/usr/bin/promtool"}) {
            if (access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is missing: install Debian's prometheus and "
                             << "prometheus-node-exporter packages (tools/deps.sh)";
            }
        }
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        mkdir(kWork, 0755);
        mkdir(kTextfileDir, 0755);
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        // Memory at or above 1 % is always met: reached after 2 checks 1 s apart, so its
        // alert fires after 2 s. A load of 1000 is never met.
        addRule({"--type", "system", "--resource", "memory", "--threshold", "1", "--max-retry", "2",
                 "--min-check", "1"});
        addRule({"--type", "system", "--resource", "load15", "--threshold", "1000"});
    }
    void TearDown() override { runTool({"reached", "destroy"}); }

    static void addRule(std::vector<std::string> fields) {
        fields.insert(fields.begin(), {"rules", "add"});
        const auto added = runTool(fields);
        ASSERT_EQ(added.status, 0) << added.err;
    }
};

// The number after `family` (with no labels) in the exposition `text`; -1 when missing.
double sampleOf(const std::string& text, const std::string& family) {
    const size_t at = text.find("\n" + family + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + family.size() + 2));
}

// The round's duration is taken after the history is handed to its writer, and covers it:
// the round that the figures describe began before the outputs were handed it.
TEST(FleetOutputsRoundTest, TheRoundsDurationCoversTheHistorysWrite) {
    const std::string dir = "/tmp/fleet-round";
    zpe::test::runProgram("/bin/rm", {"-rf", dir});
    zpe::test::runProgram("/bin/mkdir", {"-p", dir + "/textfile"});
    zpe::monitor::FleetOptions options;
    options.textfileDir = dir + "/textfile";
    zpe::monitor::HistoryOptions kept;
    kept.dir = dir + "/history";
    kept.keepDeletedSeconds = 86400;
    options.history = kept;
    zpe::monitor::FleetOutputs outputs(options);
    zpe::monitor::RoundFigures round;
    round.intervalSeconds = 5;
    round.endedAt = std::chrono::system_clock::now();
    round.startedAt = std::chrono::duration<double>(round.endedAt.time_since_epoch()).count();
    for (int i = 0; i < 50; ++i) {
        zpe::monitor::RuleFigures rule;
        zpe::test::changeRule(rule, [&](zpe::monitor::RuleDescription& r) {
            r.name = "4__" + std::to_string(i) + "_0";
        });
        rule.checked = true;
        rule.measurement.value = i;
        rule.measurement.time = zpe::test::epochTime(round.startedAt);
        rule.measurement.time = round.endedAt;
        round.rules.push_back(rule);
    }
    outputs.publish(round, std::chrono::steady_clock::now());
    const std::string text = zpe::test::readFile(dir + "/textfile/" + zpe::monitor::kTextfileName);
    const double history = sampleOf(text, "zantoperfevent_history_last_write_duration_seconds");
    EXPECT_GT(history, 0) << text;
    EXPECT_GE(sampleOf(text, "zantoperfevent_monitor_last_round_duration_seconds"), history)
        << text;
}

// The rules' values as `monitor --once --json` measures them now, by resource, in the
// rules' own units.
std::map<std::string, double> valuesOnce() {
    std::map<std::string, double> values;
    const auto once = runTool({"monitor", "--once", "--json"});
    Json::Value round;
    if (once.status != 0 || !parseJson(once.out, round)) {
        ADD_FAILURE() << once.err;
        return values;
    }
    for (const Json::Value& rule : round["rules"]) {
        values[rule["resource"].asString()] = rule["value"].asDouble();
    }
    return values;
}

TEST_F(FleetOutputsTest, PrometheusScrapesEvaluatesAndSeesAMissingService) {
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const std::string work = kWork;
    const auto exported = runTool({"rules", "export", "--format", "prometheus"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    writeFile(work + "/rules.yml", exported.out);

    zpe::test::MonitorProcess monitor(
        {"--listen", "127.0.0.1:0", "--interval", "1", "--textfile-dir", kTextfileDir});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const int nodePort = zpe::test::freeLoopbackPort();
    const int promPort = zpe::test::freeLoopbackPort();
    zpe::test::ServerProcess node(
        {kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(nodePort),
         "--collector.disable-defaults", "--collector.textfile",
         std::string("--collector.textfile.directory=") + kTextfileDir},
        work + "/node_exporter.log");
    writeFile(work + "/prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "rule_files:\n  - " +
                  work +
                  "/rules.yml\n"
                  "scrape_configs:\n"
                  "  - job_name: zantoperfevent\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                  std::to_string(monitor.port()) +
                  "']\n"
                  "  - job_name: node\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                  std::to_string(nodePort) + "']\n");
    zpe::test::ServerProcess server({kPrometheus, "--config.file=" + work + "/prometheus.yml",
                                     "--storage.tsdb.path=" + work + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                                    work + "/prometheus.log");
    const Prometheus prometheus(promPort);
    ASSERT_TRUE(waitFor([&] { return prometheus.ready(); }, 20))
        << zpe::test::readFile(work + "/prometheus.log");
    ASSERT_TRUE(waitFor([&] { return prometheus.targetsUp(2); }, 15))
        << zpe::test::readFile(work + "/prometheus.log")
        << zpe::test::readFile(work + "/node_exporter.log");

    // The same quantity from both ways out, and as the tool measures it.
    Json::Value series;
    ASSERT_TRUE(waitFor(
        [&] {
            series = prometheus.query("zantoperfevent_system_memory_usage_ratio");
            return series.size() == 2;
        },
        10))
        << series.toStyledString();
    // What the real monitor serves passes promtool's lint, as the unit tests' rounds do.
    writeFile(work + "/scraped.prom", httpGet(monitor.port(), "/metrics").body);
    const auto lint = zpe::test::runProgram(
        "/bin/sh", {"-c", "promtool check metrics < " + work + "/scraped.prom"});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");

    // Within two rounds' noise: memory in use moves by a few percent, the 15-minute load
    // average by little.
    std::map<std::string, double> once = valuesOnce();
    for (const Json::Value& sample : series) {
        EXPECT_NEAR(std::stod(sample["value"][1].asString()), once["memory"] / 100, 0.05)
            << sample.toStyledString();
    }
    const Json::Value load = prometheus.query("zantoperfevent_system_load15");
    ASSERT_EQ(load.size(), 2u) << load.toStyledString();
    for (const Json::Value& sample : load) {
        EXPECT_NEAR(std::stod(sample["value"][1].asString()), once["load15"], 0.5)
            << sample.toStyledString();
    }
    const Json::Value threshold = prometheus.query(
        "zantoperfevent_rule_threshold{job=\"zantoperfevent\",resource=\"memory\"}");
    ASSERT_EQ(threshold.size(), 1u);
    EXPECT_EQ(threshold[0]["value"][1].asString(), "0.01");
    EXPECT_EQ(threshold[0]["metric"]["kind"].asString(), "system");
    EXPECT_EQ(threshold[0]["metric"]["level"].asString(), "0");

    // The always-met rule fires once the monitor marks it; the never-met one does not.
    Json::Value alerts;
    ASSERT_TRUE(waitFor(
        [&] {
            alerts = prometheus.alerts();
            for (const Json::Value& alert : alerts) {
                if (alert["labels"]["alertname"] == "ZantoPerfEventSystemMemory" &&
                    alert["state"] == "firing") {
                    return true;
                }
            }
            return false;
        },
        15))
        << alerts.toStyledString();
    for (const Json::Value& alert : alerts) {
        EXPECT_NE(alert["labels"]["alertname"].asString(), "ZantoPerfEventSystemLoad15");
        if (alert["labels"].isMember("rule")) {
            EXPECT_EQ(alert["labels"]["rule"].asString(), "0__4_0");
            // The appliance's name is joined in from its info series.
            EXPECT_FALSE(alert["labels"]["appliance"].asString().empty()) << alert.toStyledString();
        }
    }
    EXPECT_EQ(prometheus.query("zantoperfevent_rule_reached{resource=\"memory\"} == 1").size(), 2u);

    // Without the resource-monitoring service the quantities go missing: their series are
    // gone, not zeros, and their _available gauges say 0 and why.
    daemon.stop();
    Json::Value available;
    ASSERT_TRUE(waitFor(
        [&] {
            available = prometheus.query(
                "zantoperfevent_system_memory_usage_ratio_available{job=\"zantoperfevent\"} == 0");
            return available.size() == 1;
        },
        10))
        << available.toStyledString();
    const Json::Value reason = prometheus.query(
        "zantoperfevent_system_memory_usage_ratio_unavailable_reason{job=\"zantoperfevent\"}");
    ASSERT_EQ(reason.size(), 1u) << reason.toStyledString();
    EXPECT_FALSE(reason[0]["metric"]["reason"].asString().empty());
    EXPECT_EQ(
        prometheus.query("zantoperfevent_system_memory_usage_ratio{job=\"zantoperfevent\"}").size(),
        0u);
    EXPECT_EQ(
        prometheus
            .query("zantoperfevent_resource_monitor_up{job=\"zantoperfevent\"}")[0]["value"][1]
            .asString(),
        "0");
    // The box still marks the rule without a value: its alert stays, and the alert about
    // the service fires beside it.
    ASSERT_TRUE(waitFor(
        [&] {
            alerts = prometheus.alerts();
            int firing = 0;
            for (const Json::Value& alert : alerts) {
                const std::string name = alert["labels"]["alertname"].asString();
                firing +=
                    alert["state"] == "firing" && (name == "ZantoPerfEventResourceMonitorDown" ||
                                                   name == "ZantoPerfEventSystemMemory");
            }
            // Both ways out, the listener's and the text file's, make one alert of each:
            // the alert's labels are the box's, not the scrape's.
            return firing == 2;
        },
        15))
        << alerts.toStyledString();
    EXPECT_TRUE(monitor.running());
}

}  // namespace
