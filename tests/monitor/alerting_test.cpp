// From a reached rule to a person, against the real servers: the monitor posts to Debian's
// Alertmanager, which notifies a receiver written for the test; Debian's Prometheus fires
// the exported alerts. Everything on loopback and free ports, stopped by pid.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "delivery.h"
#include "events.h"
#include "monitor/AlertServers.h"
#include "monitor/MonitorProcess.h"
#include "support/RunTool.h"

namespace {

using zpe::test::Alertmanager;
using zpe::test::freeLoopbackPort;
using zpe::test::getJson;
using zpe::test::MonitorProcess;
using zpe::test::Recorder;
using zpe::test::runTool;
using zpe::test::waitFor;
using zpe::test::writeFile;

constexpr const char* kWork = "/tmp/alerting";
// The root file system's usage: reached at once with a threshold of 0, never with 100.
constexpr const char* kRootRule = "4__8_0";
constexpr const char* kTmpRule = "4__9_0";

// The firing and resolved notifications of one rule's alert, in the order they came.
std::vector<std::string> notificationsOf(const Recorder& webhook, const std::string& rule) {
    std::vector<std::string> states;
    for (const Recorder::Request& request : webhook.requests()) {
        for (const Json::Value& alert : request.body["alerts"]) {
            if (alert["labels"]["rule"].asString() == rule) {
                states.push_back(alert["status"].asString());
            }
        }
    }
    return states;
}

// Each notification of the rule's alert with its times, for a failure's message.
std::string notificationTimes(const Recorder& webhook, const std::string& rule) {
    std::string text;
    for (const Recorder::Request& request : webhook.requests()) {
        for (const Json::Value& alert : request.body["alerts"]) {
            if (alert["labels"]["rule"].asString() == rule) {
                text += std::to_string(request.time) + " " + alert["status"].asString() +
                        " startsAt " + alert["startsAt"].asString() + " endsAt " +
                        alert["endsAt"].asString() + ": " +
                        alert["annotations"]["summary"].asString() + "\n";
            }
        }
    }
    return text;
}

// The first notification that carries the rule's alert, and that alert: the watcher's own
// (the heartbeat, ...) may come before it.
std::pair<Recorder::Request, Json::Value> firstNotificationOf(const Recorder& webhook,
                                                              const std::string& rule) {
    for (const Recorder::Request& request : webhook.requests()) {
        for (const Json::Value& alert : request.body["alerts"]) {
            if (alert["labels"]["rule"].asString() == rule) {
                return {request, alert};
            }
        }
    }
    return {};
}

// The alerts of rules among `alerts`, without the watcher's own (the heartbeat, ...).
Json::Value ruleAlerts(const Json::Value& alerts) {
    Json::Value rules(Json::arrayValue);
    for (const Json::Value& alert : alerts) {
        if (alert["labels"].isMember("rule")) {
            rules.append(alert);
        }
    }
    return rules;
}

// The alerts that an Alertmanager stand-in was posted, as "rule firing" or "rule resolved"
// (endsAt in the past), in the order they came.
std::vector<std::string> postedAlerts(const Recorder& recorder) {
    std::vector<std::string> alerts;
    for (const Recorder::Request& request : recorder.requests()) {
        for (const Json::Value& alert : ruleAlerts(request.body)) {
            std::tm parts{};
            strptime(alert["endsAt"].asCString(), "%Y-%m-%dT%H:%M:%S", &parts);
            const bool resolved = static_cast<double>(timegm(&parts)) < request.time;
            alerts.push_back(alert["labels"]["rule"].asString() +
                             (resolved ? " resolved" : " firing"));
        }
    }
    return alerts;
}

// "2026-12-26T00:33:28.483Z" or with a nanosecond fraction, in seconds since the epoch.
double parseTime(const std::string& text) {
    std::tm parts{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    double seconds = static_cast<double>(timegm(&parts));
    if (rest != nullptr && *rest == '.') {
        seconds += std::stod(std::string("0") + rest);
    }
    return seconds;
}

// The time of the monitor's last event of `type` for `rule`, from its event log; 0 if none.
double eventTime(const MonitorProcess& monitor, const std::string& type, const std::string& rule) {
    double time = 0;
    const Json::Value document = getJson(monitor.port(), "/api/v1/events");
    for (const Json::Value& event : document["events"]) {
        if (event["event"].asString() == type && event["rule"].asString() == rule) {
            time = event["time_seconds"].asDouble();
        }
    }
    return time;
}

void setThreshold(const std::string& rule, int threshold) {
    const auto set = runTool({"rules", "set", rule, "--threshold", std::to_string(threshold)});
    ASSERT_EQ(set.status, 0) << set.err;
}

// Debian's Prometheus scraping the monitor on `monitorPort` every second, evaluating the
// exported rules every second, and posting to the Alertmanager on `alertmanagerPort` when
// one is given.
std::unique_ptr<zpe::test::ServerProcess> startPrometheus(int port, int monitorPort,
                                                          int alertmanagerPort = 0) {
    const std::string work = kWork;
    const auto exported = runTool({"rules", "export", "--format", "prometheus"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    writeFile(work + "/rules.yml", exported.out);
    std::string config =
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "rule_files:\n  - " +
        work +
        "/rules.yml\n"
        "scrape_configs:\n  - job_name: zantoperfevent\n    static_configs:\n"
        "      - targets: ['127.0.0.1:" +
        std::to_string(monitorPort) + "']\n";
    if (alertmanagerPort != 0) {
        config +=
            "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: "
            "['127.0.0.1:" +
            std::to_string(alertmanagerPort) + "']\n";
    }
    writeFile(work + "/prometheus.yml", config);
    return std::make_unique<zpe::test::ServerProcess>(
        // Prometheus sends a resolved alert again every resend delay for 15 minutes; one that
        // reaches Alertmanager after the box posted the rule reached anew, and before
        // Prometheus's own evaluation saw the new mark, replaces the box's newer firing alert
        // (docs/fleet.md, "What the merged alert cannot hide"). The test's rule clears and is
        // reached again within a minute: the delay is kept beyond the test's span, so that
        // what it counts is the monitor's doing.
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + work + "/prometheus.yml",
                                 "--storage.tsdb.path=" + work + "/data",
                                 "--rules.alert.resend-delay=10m",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        work + "/prometheus.log");
}

class AlertingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* server : {Alertmanager::kBinary, "/usr/bin/prometheus"}) {
            if (access(server, X_OK) != 0) {
                GTEST_SKIP() << server << " is missing: install Debian's prometheus and "
                             << "prometheus-alertmanager packages (tools/deps.sh)";
            }
        }
        zpe::test::runProgram("/bin/rm", {"-rf", kWork, "/var/lib/zanto/zantoperfevent"});
        mkdir(kWork, 0755);
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        // The monitors that the tests start retry within 0.5 s, not 60 s; the resend and the
        // time limit of a program stay as they are.
        setenv("ZPE_TEST_DELIVERY_PAUSES", "0.1,0.5,30,10", 1);
    }
    void TearDown() override {
        unsetenv("ZPE_TEST_DELIVERY_PAUSES");
        runTool({"reached", "destroy"});
    }

    static void addRule(const char* resource, int threshold, const std::string& hash = "") {
        std::vector<std::string> args = {
            "rules",       "add",    "--type",      "internal",
            "--resource",  resource, "--threshold", std::to_string(threshold),
            "--max-retry", "1",      "--min-check", "0"};
        if (!hash.empty()) {
            args.insert(args.end(), {"--hash", hash});
        }
        const auto added = runTool(args);
        ASSERT_EQ(added.status, 0) << added.err;
    }
};

// The direct path: the mark reaches the receiver once, and the clearing resolves it. The
// rule's hostile description, and hostile labels posted to the same Alertmanager, stay
// data.
TEST_F(AlertingTest, DirectPathNotifiesOnceAndResolves) {
    const std::string hostile = "q\"uote {{ .Labels }} $(id) \\";
    addRule("root", 0, hostile);
    const Recorder webhook;
    const Alertmanager alertmanager(std::string(kWork) + "/am", webhook.url(), freeLoopbackPort());
    ASSERT_TRUE(waitFor([&] { return alertmanager.ready(); }, 20));

    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.5", "--appliance",
                            "appl\"1", "--alertmanager", alertmanager.url()});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    ASSERT_TRUE(waitFor([&] { return !notificationsOf(webhook, kRootRule).empty(); }, 20))
        << monitor.errors();
    const double marked = eventTime(monitor, "reached", kRootRule);
    const auto [notification, alert] = firstNotificationOf(webhook, kRootRule);
    const double notified = notification.time;
    EXPECT_GT(marked, 0);
    RecordProperty("mark_to_notification_seconds", std::to_string(notified - marked));
    EXPECT_EQ(alert["labels"]["alertname"].asString(), "ZantoPerfEventInternalRoot");
    EXPECT_EQ(alert["labels"]["appliance"].asString(), "appl\"1");
    EXPECT_EQ(alert["labels"]["severity"].asString(), "info");
    EXPECT_EQ(alert["labels"]["kind"].asString(), "internal");
    // The description's backslash written \x5c, as in the journal's line.
    const std::string quoted = "q\"uote {{ .Labels }} $(id) \\x5c";
    EXPECT_NE(alert["annotations"]["description"].asString().find(": " + quoted + ". Reached"),
              std::string::npos)
        << alert.toStyledString();
    EXPECT_EQ(alert["annotations"]["summary"].asString().rfind(
                  "appl\"1: internal: root (rule 4__8_0) reached: ", 0),
              0u)
        << alert.toStyledString();

    setThreshold(kRootRule, 100);
    ASSERT_TRUE(waitFor([&] { return notificationsOf(webhook, kRootRule).size() >= 2; }, 20));
    // Resends while it stood, and the resolution, made no second notification.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(notificationsOf(webhook, kRootRule),
              (std::vector<std::string>{"firing", "resolved"}));

    // Labels with quotes, a line feed, braces and a byte that is not UTF-8.
    zpe::monitor::Event event;
    event.type = zpe::monitor::EventType::Reached;
    event.time = event.since = std::chrono::system_clock::now();
    event.appliance = "appl1";
    event.rule = "3_a\"b\n{{ x }}\xff_0_2";
    event.kind = "service";
    event.object = "a\"b\n{{ x }}\xff";
    event.resource = "cpu";
    event.level = 2;
    event.description = hostile;
    zpe::monitor::AlertmanagerReceiver receiver(alertmanager.url(), 30);
    std::string error;
    EXPECT_EQ(receiver.deliver({zpe::monitor::eventToJson(event)}, error), std::vector<bool>{true})
        << error;
    Json::Value held;
    ASSERT_TRUE(waitFor(
        [&] {
            held = ruleAlerts(alertmanager.alerts());
            return held.size() == 1;
        },
        10))
        << held.toStyledString();
    EXPECT_EQ(held[0]["labels"]["rule"].asString(), "3_a\"b\n{{ x }}\\xff_0_2");
    EXPECT_EQ(held[0]["labels"]["object"].asString(), "a\"b\n{{ x }}\\xff");
    EXPECT_EQ(held[0]["labels"]["severity"].asString(), "critical");
    EXPECT_NE(held[0]["annotations"]["description"].asString().find(quoted), std::string::npos);
}

// With the Alertmanager stopped for a few retries, and the monitor killed with SIGKILL and started
// again meanwhile, every event is delivered afterwards, in order: to the real Alertmanager
// and to a stand-in that records every post.
TEST_F(AlertingTest, EveryEventIsDeliveredInOrderAfterAnOutageAndARestart) {
    addRule("root", 0);
    addRule("tmp", 100);
    const Recorder webhook;
    const int amPort = freeLoopbackPort();
    const int standInPort = freeLoopbackPort();
    const std::string amDir = std::string(kWork) + "/am";
    auto alertmanager = std::make_unique<Alertmanager>(amDir, webhook.url(), amPort);
    ASSERT_TRUE(waitFor([&] { return alertmanager->ready(); }, 20));
    const std::vector<std::string> args = {
        "--listen",       "127.0.0.1:0",
        "--interval",     "0.5",
        "--alertmanager", alertmanager->url(),
        "--alertmanager", "http://127.0.0.1:" + std::to_string(standInPort)};
    auto monitor = std::make_unique<MonitorProcess>(args);
    ASSERT_GT(monitor->port(), 0) << monitor->errors();
    ASSERT_TRUE(waitFor([&] { return !notificationsOf(webhook, kRootRule).empty(); }, 20));

    alertmanager->stop();
    const auto stopped = std::chrono::steady_clock::now();
    setThreshold(kRootRule, 100);
    ASSERT_TRUE(waitFor([&] { return eventTime(*monitor, "cleared", kRootRule) > 0; }, 10));
    setThreshold(kTmpRule, 0);
    ASSERT_TRUE(waitFor([&] { return eventTime(*monitor, "reached", kTmpRule) > 0; }, 10));
    kill(monitor->pid(), SIGKILL);
    monitor.reset();
    monitor = std::make_unique<MonitorProcess>(args);
    ASSERT_GT(monitor->port(), 0) << monitor->errors();
    setThreshold(kRootRule, 0);
    ASSERT_TRUE(waitFor([&] { return eventTime(*monitor, "reached", kRootRule) > 0; }, 10));
    // Nothing was delivered meanwhile: both deliveries failed and wait.
    EXPECT_NE(monitor->errors().find("trying again in"), std::string::npos) << monitor->errors();

    std::this_thread::sleep_until(stopped + std::chrono::seconds(3));
    const Recorder standIn(standInPort);
    alertmanager = std::make_unique<Alertmanager>(amDir, webhook.url(), amPort);
    ASSERT_TRUE(waitFor([&] { return alertmanager->ready(); }, 20));
    // The pause between tries is 0.5 s at most.
    ASSERT_TRUE(waitFor([&] { return postedAlerts(standIn).size() >= 4; }, 20));
    const std::vector<std::string> posted = postedAlerts(standIn);
    EXPECT_EQ(std::vector<std::string>(posted.begin(), posted.begin() + 4),
              (std::vector<std::string>{"4__8_0 firing", "4__8_0 resolved", "4__9_0 firing",
                                        "4__8_0 firing"}));
    Json::Value held;
    EXPECT_TRUE(waitFor(
        [&] {
            held = ruleAlerts(alertmanager->alerts());
            return held.size() == 2;
        },
        20))
        << held.toStyledString();
    EXPECT_TRUE(waitFor([&] { return !notificationsOf(webhook, kTmpRule).empty(); }, 10));
}

// Two Alertmanagers in a cluster, both posted every alert: one notification per event.
TEST_F(AlertingTest, TwoClusteredAlertmanagersNotifyOncePerEvent) {
    addRule("root", 0);
    const Recorder webhook;
    const int firstCluster = freeLoopbackPort();
    const int secondCluster = freeLoopbackPort();
    const Alertmanager first(std::string(kWork) + "/am1", webhook.url(), freeLoopbackPort(),
                             firstCluster, {secondCluster}, "10s");
    const Alertmanager second(std::string(kWork) + "/am2", webhook.url(), freeLoopbackPort(),
                              secondCluster, {firstCluster}, "10s");
    ASSERT_TRUE(waitFor(
        [&] {
            return first.ready() && second.ready() &&
                   getJson(first.port(), "/api/v2/status")["cluster"]["peers"].size() == 2;
        },
        30));
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.5", "--alertmanager",
                            first.url(), "--alertmanager", second.url()});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    ASSERT_TRUE(waitFor([&] { return !notificationsOf(webhook, kRootRule).empty(); }, 30));
    // The cluster tells its members what was sent; the second waits its peer timeout of
    // 2 s before it looks, so that a group's state must hold that long to be sent once: the
    // groups are flushed every 10 s here, as a cluster's are (every 5 minutes by default).
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(notificationsOf(webhook, kRootRule), std::vector<std::string>{"firing"});
    setThreshold(kRootRule, 100);
    ASSERT_TRUE(waitFor([&] { return notificationsOf(webhook, kRootRule).size() >= 2; }, 30));
    // The second of the cluster would notify after its peer's timeout of 2 s.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(notificationsOf(webhook, kRootRule),
              (std::vector<std::string>{"firing", "resolved"}));
}

// The fleet path: Prometheus with the exported file fires within one scrape interval and
// one evaluation interval of the mark.
TEST_F(AlertingTest, PrometheusFiresWithinAScrapeAndAnEvaluationOfTheMark) {
    addRule("root", 100);
    // With no monitor listening, `zantoperfevent events` points at the journal.
    const auto none = runTool({"events"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("journalctl -u zantoperfevent-monitor"), std::string::npos) << none.err;
    MonitorProcess monitor(
        {"--listen", "127.0.0.1:0", "--interval", "0.5", "--appliance", "appl1"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const int promPort = freeLoopbackPort();
    const auto server = startPrometheus(promPort, monitor.port());
    const zpe::test::Prometheus prometheus(promPort);
    ASSERT_TRUE(waitFor([&] { return prometheus.targetsUp(1); }, 30));

    setThreshold(kRootRule, 0);
    Json::Value firing;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const Json::Value& alert : prometheus.alerts()) {
                if (alert["labels"]["rule"].asString() == kRootRule && alert["state"] == "firing") {
                    firing = alert;
                }
            }
            return firing.isObject();
        },
        20));
    const double marked = eventTime(monitor, "reached", kRootRule);
    ASSERT_GT(marked, 0);
    const double fired = parseTime(firing["activeAt"].asString());
    RecordProperty("mark_to_firing_seconds", std::to_string(fired - marked));
    // One scrape interval and one evaluation interval, and a little for a loaded machine.
    EXPECT_LE(fired - marked, 2.0 + 1.0);
    EXPECT_EQ(firing["labels"]["appliance"].asString(), "appl1");

    // `zantoperfevent events` finds the monitor through the URL it left, and reads its log.
    const auto listed = runTool({"events", "--since", "10m"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("reached  appl1: internal: root (rule 4__8_0) reached:"),
              std::string::npos)
        << listed.out;
    const auto json = runTool({"events", "--json"});
    Json::Value document;
    ASSERT_TRUE(zpe::test::parseJson(json.out, document)) << json.out;
    ASSERT_EQ(document["events"].size(), 1u) << json.out;
    EXPECT_EQ(document["events"][0]["rule"].asString(), kRootRule);
    EXPECT_EQ(runTool({"events", "--since", "soon"}).status, 2);
    const auto elsewhere = runTool({"events", "--url", "http://127.0.0.1:9/"});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_NE(elsewhere.err.find("cannot read http://127.0.0.1:9/api/v1/events"), std::string::npos)
        << elsewhere.err;
}

// The labels of every alert that the webhook was sent, as "name=value,..." with the names in
// order; and whether every rule's alert has the labels that both paths give it.
bool labelsOfBothPaths(const Recorder& webhook, std::string& ret_seen) {
    const std::vector<std::string> rule = {"alertname", "appliance", "kind",    "level",
                                           "resource",  "rule",      "severity"};
    for (const Recorder::Request& request : webhook.requests()) {
        for (const Json::Value& alert : request.body["alerts"]) {
            if (!alert["labels"].isMember("rule")) {
                continue;
            }
            const std::vector<std::string> names = alert["labels"].getMemberNames();
            if (names != rule) {
                ret_seen = alert.toStyledString();
                return false;
            }
        }
    }
    return true;
}

// Both paths at once, the monitor posting to Alertmanager and Prometheus evaluating the
// exported rules into the same Alertmanager, grouped as docs/fleet.md recommends: each
// transition (reached, cleared, after a change of the threshold, across a restart of the
// monitor) gives exactly one notification, of one alert that both paths merged, quoting
// the value and the threshold.
TEST_F(AlertingTest, BothPathsMakeOneNotificationPerTransition) {
    addRule("root", 0);
    addRule("tmp", 100);
    const Recorder webhook;
    const Alertmanager alertmanager(std::string(kWork) + "/am", webhook.url(), freeLoopbackPort());
    ASSERT_TRUE(waitFor([&] { return alertmanager.ready(); }, 20));
    const std::vector<std::string> args = {
        "--listen",       "127.0.0.1:0",
        "--interval",     "0.5",
        "--appliance",    "appl1",
        "--alertmanager", alertmanager.url(),
        "--runbook-url",  "https://wiki.example/zpe/{alertname}?appliance={appliance}&rule={rule}",
        "--external-url", "http://appl1.example:9464/"};
    auto monitor = std::make_unique<MonitorProcess>(args);
    ASSERT_GT(monitor->port(), 0) << monitor->errors();
    const int promPort = freeLoopbackPort();
    // The monitor's port is fixed from here on, so that a restarted monitor is scraped too.
    const std::string listen = "127.0.0.1:" + std::to_string(monitor->port());
    const auto server = startPrometheus(promPort, monitor->port(), alertmanager.port());
    const zpe::test::Prometheus prometheus(promPort);
    ASSERT_TRUE(waitFor([&] { return prometheus.targetsUp(1); }, 30));

    // Both paths have sent the alert once Prometheus has fired it and said so.
    const auto bothSent = [&](const std::string& rule, const std::string& state) {
        return waitFor(
            [&] {
                for (const Json::Value& alert : prometheus.alerts()) {
                    if (alert["labels"]["rule"].asString() == rule && alert["state"] == state) {
                        return true;
                    }
                }
                return state == "resolved" && [&] {
                    for (const Json::Value& alert : prometheus.alerts()) {
                        if (alert["labels"]["rule"].asString() == rule) {
                            return false;
                        }
                    }
                    return true;
                }();
            },
            20);
    };
    // Settles after a transition: both paths posted, and Alertmanager's group flushed
    // (group_wait and group_interval of 1 s) more than once since.
    const auto settle = [&] { std::this_thread::sleep_for(std::chrono::seconds(4)); };

    ASSERT_TRUE(waitFor([&] { return !notificationsOf(webhook, kRootRule).empty(); }, 20))
        << monitor->errors();
    ASSERT_TRUE(bothSent(kRootRule, "firing"));
    settle();
    EXPECT_EQ(notificationsOf(webhook, kRootRule), std::vector<std::string>{"firing"});
    const auto [firstNotification, firstAlert] = firstNotificationOf(webhook, kRootRule);
    RecordProperty("notification_firing", firstNotification.body.toStyledString());
    const std::string summary = firstAlert["annotations"]["summary"].asString();
    EXPECT_EQ(summary.rfind("appl1: internal: root (rule 4__8_0) reached: ", 0), 0u) << summary;
    EXPECT_NE(summary.find(" %, at or above 0 %"), std::string::npos) << summary;
    // The runbook from the box's pattern, which the fleet's alert reads from its series.
    EXPECT_EQ(firstAlert["annotations"]["runbook_url"].asString(),
              "https://wiki.example/zpe/ZantoPerfEventInternalRoot?appliance=appl1&rule=4__8_0");

    // A change of the threshold clears it: one resolved notification, which quotes the
    // threshold crossed.
    setThreshold(kRootRule, 100);
    ASSERT_TRUE(waitFor([&] { return notificationsOf(webhook, kRootRule).size() >= 2; }, 20));
    ASSERT_TRUE(bothSent(kRootRule, "resolved"));
    settle();
    EXPECT_EQ(notificationsOf(webhook, kRootRule),
              (std::vector<std::string>{"firing", "resolved"}));
    RecordProperty("notification_resolved", webhook.requests().back().body.toStyledString());

    // Another rule reached, then the monitor restarted while it stands: no new notification.
    setThreshold(kTmpRule, 0);
    ASSERT_TRUE(waitFor([&] { return !notificationsOf(webhook, kTmpRule).empty(); }, 20));
    ASSERT_TRUE(bothSent(kTmpRule, "firing"));
    monitor.reset();
    std::vector<std::string> again = args;
    again[1] = listen;
    monitor = std::make_unique<MonitorProcess>(again);
    ASSERT_GT(monitor->port(), 0) << monitor->errors();
    ASSERT_TRUE(waitFor([&] { return prometheus.targetsUp(1); }, 30));
    // And the first rule reached again, at its old threshold.
    setThreshold(kRootRule, 0);
    ASSERT_TRUE(waitFor([&] { return notificationsOf(webhook, kRootRule).size() >= 3; }, 20));
    ASSERT_TRUE(bothSent(kRootRule, "firing"));
    settle();
    EXPECT_EQ(notificationsOf(webhook, kTmpRule), std::vector<std::string>{"firing"});
    EXPECT_EQ(notificationsOf(webhook, kRootRule),
              (std::vector<std::string>{"firing", "resolved", "firing"}))
        << notificationTimes(webhook, kRootRule);
    std::string seen;
    EXPECT_TRUE(labelsOfBothPaths(webhook, seen)) << seen;
}

}  // namespace
