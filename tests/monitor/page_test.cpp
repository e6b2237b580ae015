// The monitor's page in a real browser: Debian's headless Chromium loads it from a monitor
// running real rules, in a network namespace of the test's own that has nothing but
// loopback, so the page can only draw from what the monitor serves.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "history_database.h"
#include "history_tiers.h"
#include "monitor/HeadlessChromium.h"
#include "monitor/MonitorProcess.h"
#include "rrdcached.h"
#include "support/ResourceMonitorDaemon.h"
#include "support/RunTool.h"

namespace {

using zpe::test::httpGet;
using zpe::test::parseJson;
using zpe::test::runTool;

std::string outputDir() {
    const char* dir = std::getenv("ZPE_TEST_OUTPUT_DIR");
    return dir != nullptr ? dir : "/tmp";
}

Json::Value rulesDocument(int port) {
    Json::Value document;
    const zpe::test::HttpReply reply = httpGet(port, "/api/v1/rules");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(parseJson(reply.body, document)) << reply.body;
    return document;
}

// A number that the page wrote as text; NaN for anything else.
double number(const Json::Value& text) {
    try {
        return std::stod(text.asString());
    } catch (const std::exception&) {
        return std::nan("");
    }
}

std::string ruleName(const Json::Value& rule) {
    return rule.isMember("name") ? rule["name"].asString() : rule["rule"].asString();
}

class PageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Everything from here on (the daemon, the monitor, the browser) runs without a
        // network but loopback.
        if (unshare(CLONE_NEWNET) != 0) {
            _skip = "cannot make a network namespace: " + std::string(std::strerror(errno));
            return;
        }
        const auto up = zpe::test::runProgram("/usr/sbin/ip", {"link", "set", "lo", "up"});
        if (up.status != 0) {
            _skip = "cannot bring loopback up: " + up.err;
        }
    }

    void SetUp() override {
        if (!_skip.empty()) {
            GTEST_SKIP() << _skip;
        }
        if (access(zpe::test::kChromium, X_OK) != 0) {
            GTEST_SKIP()
                << "chromium is missing: install Debian's chromium package (tools/deps.sh)";
        }
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        for (const std::vector<std::string>& fields : {
                 // Always reached; its value moves a little with every round.
                 std::vector<std::string>{"--type", "system", "--resource", "memory", "--threshold",
                                          "1", "--max-retry", "1", "--min-check", "1"},
                 std::vector<std::string>{"--type", "internal", "--resource", "crash-dump",
                                          "--threshold", "1", "--min-check", "1"},
                 std::vector<std::string>{"--type", "internal", "--resource", "tmp", "--threshold",
                                          "90", "--min-check", "1"},
                 // No iSCSI statistics in the private root: never a value.
                 std::vector<std::string>{"--type", "lun", "--service", "lun-none", "--resource",
                                          "lun-first", "--threshold", "100", "--min-check", "1"},
             }) {
            std::vector<std::string> args = {"rules", "add"};
            args.insert(args.end(), fields.begin(), fields.end());
            const auto added = runTool(args);
            ASSERT_EQ(added.status, 0) << added.err;
        }
    }
    void TearDown() override { runTool({"reached", "destroy"}); }

    static std::string _skip;
};

std::string PageTest::_skip;

// Evaluates `expression` in the page and returns its value, decoded when it is JSON text.
Json::Value evaluate(zpe::test::HeadlessChromium& browser, const std::string& session,
                     const std::string& expression) {
    Json::Value params(Json::objectValue);
    params["expression"] = expression;
    params["returnByValue"] = true;
    std::string error;
    const Json::Value result = browser.call("Runtime.evaluate", params, session, error);
    EXPECT_TRUE(error.empty()) << error;
    return result["result"]["value"];
}

// A tab of `browser` on the monitor's page at `port`, at a viewport of `width` x `height`
// (a phone's when `mobile`); its session, or empty with `error` set.
std::string openPage(zpe::test::HeadlessChromium& browser, int port, int width, int height,
                     bool mobile, std::string& error) {
    Json::Value params(Json::objectValue);
    params["url"] = "http://127.0.0.1:" + std::to_string(port) + "/";
    const Json::Value target = browser.call("Target.createTarget", params, "", error, 30);
    if (!error.empty()) {
        return "";
    }
    params = Json::Value(Json::objectValue);
    params["targetId"] = target["targetId"];
    params["flatten"] = true;
    const std::string session =
        browser.call("Target.attachToTarget", params, "", error)["sessionId"].asString();
    params = Json::Value(Json::objectValue);
    params["width"] = width;
    params["height"] = height;
    params["deviceScaleFactor"] = mobile ? 2 : 1;
    params["mobile"] = mobile;
    browser.call("Emulation.setDeviceMetricsOverride", params, session, error);
    return session;
}

// Waits, within 20 s, until `condition` (a JavaScript expression) holds in the page.
bool waitFor(zpe::test::HeadlessChromium& browser, const std::string& session,
             const std::string& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (evaluate(browser, session, "Boolean(" + condition + ")").asBool()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void screenshot(zpe::test::HeadlessChromium& browser, const std::string& session,
                const std::string& name) {
    std::string error;
    Json::Value params(Json::objectValue);
    params["format"] = "png";
    zpe::test::writeFile(
        outputDir() + "/page_test-" + name + ".png",
        zpe::test::decodeBase64(
            browser.call("Page.captureScreenshot", params, session, error)["data"].asString()));
}

// What a person takes in at a glance, read off the page as a JSON object.
const char* const kGlance = R"(JSON.stringify({
  appliance: document.getElementById('appliance').textContent,
  summary: document.getElementById('summary').textContent,
  title: document.title,
  monitor: document.getElementById('monitor-state').textContent,
  service: document.getElementById('service-state').textContent,
  round: document.getElementById('round-state').textContent,
  overflow: document.documentElement.scrollWidth > window.innerWidth,
  firstCardTop: (document.querySelector('.card') || {getBoundingClientRect: () => ({top: 1e9})})
    .getBoundingClientRect().top,
  viewport: window.innerHeight,
  groups: [...document.querySelectorAll('section.group h2')].map(h => h.textContent),
  cards: [...document.querySelectorAll('.card')].map(c => {
    const chart = window.Chart && Chart.getChart(c.querySelector('canvas'));
    const values = chart ? chart.data.datasets[0].data.filter(p => p.y !== null).map(p => p.y) : [];
    return {
      rule: c.dataset.rule, rank: c.dataset.rank,
      state: c.querySelector('.state').textContent, badge: c.querySelector('.state').className,
      value: c.querySelector('.latest-value').textContent,
      raw: c.querySelector('.latest-value').dataset.value,
      opacity: getComputedStyle(c.querySelector('.latest-value')).opacity,
      reason: c.querySelector('.reason').textContent,
      description: c.querySelector('.description').textContent,
      atEdge: c.dataset.thresholdAtEdge,
      scaleMax: chart ? chart.scales.y.max : null,
      largest: values.length ? Math.max(...values) : null,
    };
  }),
}))";

// The digits that `text` ("6.17 %", "0.0183 MiB") shows, without leading zeros.
size_t significantDigits(const std::string& text) {
    size_t digits = 0;
    bool leading = true;
    for (const char c : text.substr(0, text.find(' '))) {
        if (c >= '1' && c <= '9') {
            leading = false;
        }
        if (c >= '0' && c <= '9' && !leading) {
            ++digits;
        }
    }
    return digits;
}

// The page at a glance, on a laptop's width and a phone's: the appliance's name and the
// count in the header and the tab's title, the monitor's and the service's state, the last
// round's time and age; reached cards first, then those without a value, each with a
// badge of its own and the reason; descriptions and display names; a threshold far above
// the values drawn at the chart's edge; values to three significant digits. Then the
// monitor stops, and the page dims what it last showed and counts its age.
TEST_F(PageTest, TheHeaderOrderAndStatesReadAtAGlance) {
    mkdir("/usr/zanto/etc/zantoservice.d", 0755);
    zpe::test::writeFile("/usr/zanto/etc/zantoservice.d/zpe-web.cfg",
                         "displayname=demo:web\ncgroup=zpe-page-web-absent\n");
    mkdir("/usr/zanto/zantoman", 0755);
    mkdir("/usr/zanto/zantoman/webman", 0755);
    mkdir("/usr/zanto/zantoman/webman/texts", 0755);
    mkdir("/usr/zanto/zantoman/webman/texts/en", 0755);
    zpe::test::writeFile("/usr/zanto/zantoman/webman/texts/en/strings",
                         "[demo]\nweb=\"Web front end\"\n");
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"rules", "add", "--type", "service", "--service", "zpe-web",
                                      "--resource", "memory", "--threshold", "512", "--min-check",
                                      "1"},
             std::vector<std::string>{"rules", "set", "0__4_0", "--hash", "memory of the box"},
         }) {
        const auto changed = runTool(args);
        ASSERT_EQ(changed.status, 0) << changed.err;
    }
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    zpe::test::MonitorProcess monitor(
        {"--listen", "127.0.0.1:0", "--interval", "1", "--appliance", "box-7"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();

    const std::string profile = "/tmp/chromium-profile";
    mkdir(profile.c_str(), 0700);
    zpe::test::HeadlessChromium browser(profile, outputDir() + "/page_test-chromium.log");
    const struct {
        const char* name;
        int width;
        int height;
        bool mobile;
    } screens[] = {{"glance-laptop", 1366, 768, false}, {"glance-phone", 390, 844, true}};
    std::string session;
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.name);
        std::string error;
        session =
            openPage(browser, monitor.port(), screen.width, screen.height, screen.mobile, error);
        ASSERT_TRUE(error.empty()) << error;
        // Every card has its value or its reason, and its chart has points.
        ASSERT_TRUE(waitFor(browser, session,
                            "Number(document.body.dataset.rounds) >= 2 && "
                            "document.querySelectorAll('.card').length === 5 && "
                            "[...document.querySelectorAll('.card')].every(c => c.dataset.points "
                            "> 0 && c.dataset.rank !== '2' || c.querySelector('.latest-value')"
                            ".dataset.value !== '')"));
        if (screen.mobile) {
            // The API says what the page shows: a description and a display name.
            const Json::Value document = rulesDocument(monitor.port());
            for (const Json::Value& rule : document["rules"]) {
                if (ruleName(rule) == "0__4_0") {
                    EXPECT_EQ(rule["hash"].asString(), "memory of the box");
                }
                if (ruleName(rule) == "3_zpe-web_4_0") {
                    EXPECT_EQ(rule["display_name"].asString(), "Web front end");
                }
            }
            EXPECT_EQ(document["monitor"]["appliance"].asString(), "box-7");
        }
        Json::Value glance;
        ASSERT_TRUE(parseJson(evaluate(browser, session, kGlance).asString(), glance));
        EXPECT_EQ(glance["appliance"].asString(), "box-7");
        EXPECT_EQ(glance["summary"].asString(), "1 of 5 reached, 2 without a value");
        EXPECT_EQ(glance["title"].asString(), "1 of 5 reached \u00b7 box-7");
        EXPECT_EQ(glance["monitor"].asString(), "monitor running");
        EXPECT_EQ(glance["service"].asString(), "resource monitor: answering");
        EXPECT_TRUE(std::regex_match(glance["round"].asString(),
                                     std::regex("last round \\d\\d:\\d\\d:\\d\\d \u00b7 "
                                                "\\d+ s ago, every 1 s")))
            << glance["round"];
        EXPECT_FALSE(glance["overflow"].asBool());
        // The reached card first, in sight without scrolling, the rules without a value next.
        const Json::Value& cards = glance["cards"];
        ASSERT_EQ(cards.size(), 5u) << glance;
        EXPECT_EQ(cards[0]["rule"].asString(), "0__4_0") << glance;
        EXPECT_LT(glance["firstCardTop"].asDouble(), glance["viewport"].asDouble() / 2) << glance;
        for (Json::ArrayIndex i = 1; i < cards.size(); ++i) {
            EXPECT_LE(std::atoi(cards[i - 1]["rank"].asString().c_str()),
                      std::atoi(cards[i]["rank"].asString().c_str()))
                << glance;
        }
        EXPECT_EQ(glance["groups"][0].asString(), "system");
        bool displayNameShown = false;
        for (const Json::Value& heading : glance["groups"]) {
            displayNameShown =
                displayNameShown || heading.asString() == "Web front end (service zpe-web)";
        }
        EXPECT_TRUE(displayNameShown) << glance["groups"];
        for (const Json::Value& card : cards) {
            const std::string rule = card["rule"].asString();
            SCOPED_TRACE(rule);
            if (rule == "0__4_0") {
                EXPECT_EQ(card["state"].asString(), "reached");
                EXPECT_EQ(card["description"].asString(), "memory of the box");
            } else if (rule == "2_lun-none_7_0" || rule == "3_zpe-web_4_0") {
                EXPECT_EQ(card["state"].asString(), "no value");
                EXPECT_EQ(card["badge"].asString(), "state novalue");
                EXPECT_FALSE(card["reason"].asString().empty());
                EXPECT_EQ(card["value"].asString(), "no value");
            } else {
                EXPECT_EQ(card["state"].asString(), "not reached");
            }
            if (rule == "4__9_0") {
                // A few hundredths of a percent of /tmp used, against a threshold of 90 %.
                EXPECT_EQ(card["atEdge"].asString(), "1");
                EXPECT_LT(card["scaleMax"].asDouble(), 90.0);
                EXPECT_GE(card["scaleMax"].asDouble(), card["largest"].asDouble());
            }
            const double value = number(card["raw"]);
            if (!std::isnan(value) && value != 0 && std::fabs(value) < 1000) {
                EXPECT_EQ(significantDigits(card["value"].asString()), 3u) << card["value"];
            }
        }
        screenshot(browser, session, screen.name);
    }

    // The monitor stops: what the page showed stays, dimmed, with the last round's age.
    EXPECT_EQ(monitor.stop(), 0);
    ASSERT_TRUE(waitFor(browser, session,
                        "document.body.dataset.stale === '1' && /\u00b7 [2-9]\\d* s ago$/.test("
                        "document.getElementById('round-state').textContent)"));
    Json::Value stale;
    ASSERT_TRUE(parseJson(evaluate(browser, session, kGlance).asString(), stale));
    EXPECT_EQ(stale["monitor"].asString(), "monitor not answering");
    ASSERT_EQ(stale["cards"].size(), 5u);
    EXPECT_NE(stale["cards"][0]["value"].asString(), "");
    EXPECT_LT(std::stod(stale["cards"][0]["opacity"].asString()), 1.0);
    screenshot(browser, session, "stopped-phone");
}

// With no rule, the page says so and shows the command that adds one.
TEST_F(PageTest, TheEmptyPageShowsTheCommandThatAddsARule) {
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    zpe::test::MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "1"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const std::string profile = "/tmp/chromium-profile";
    mkdir(profile.c_str(), 0700);
    zpe::test::HeadlessChromium browser(profile, outputDir() + "/page_test-chromium.log");
    for (const int width : {1366, 390}) {
        SCOPED_TRACE(width);
        std::string error;
        const std::string session =
            openPage(browser, monitor.port(), width, width > 400 ? 768 : 844, width < 400, error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_TRUE(waitFor(browser, session,
                            "!document.getElementById('empty').hidden && "
                            "document.getElementById('empty').offsetHeight > 0"));
        EXPECT_NE(evaluate(browser, session, "document.getElementById('empty').textContent")
                      .asString()
                      .find("zantoperfevent rules add --type system --resource cpu --threshold 90"),
                  std::string::npos);
        EXPECT_EQ(
            evaluate(browser, session, "document.getElementById('summary').textContent").asString(),
            "0 of 0 reached, 0 without a value");
        EXPECT_EQ(evaluate(browser, session, "document.querySelectorAll('.card').length").asInt(),
                  0);
        EXPECT_FALSE(
            evaluate(browser, session, "document.documentElement.scrollWidth > window.innerWidth")
                .asBool());
        screenshot(browser, session, width > 400 ? "empty-laptop" : "empty-phone");
    }
}

TEST_F(PageTest, EveryRuleHasItsChartWithTheApisFigures) {
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    zpe::test::MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "1"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const std::string origin = "http://127.0.0.1:" + std::to_string(monitor.port()) + "/";

    const std::string profile = "/tmp/chromium-profile";
    mkdir(profile.c_str(), 0700);
    zpe::test::HeadlessChromium browser(profile, outputDir() + "/page_test-chromium.log");
    std::string error;
    Json::Value params(Json::objectValue);
    params["url"] = origin;
    const Json::Value target = browser.call("Target.createTarget", params, "", error, 30);
    ASSERT_TRUE(error.empty()) << error
                               << zpe::test::readFile(outputDir() + "/page_test-chromium.log");
    params = Json::Value(Json::objectValue);
    params["targetId"] = target["targetId"];
    params["flatten"] = true;
    const std::string session =
        browser.call("Target.attachToTarget", params, "", error)["sessionId"].asString();
    ASSERT_FALSE(session.empty()) << error;

    // Two rounds, as the page counts them once it has drawn them.
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rounds < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rounds = std::atoi(evaluate(browser, session,
                                    "String((document.body && document.body.dataset.rounds) || 0)")
                               .asString()
                               .c_str());
    }
    ASSERT_GE(rounds, 2);

    // The cards of one round, and the API's document of the same round.
    Json::Value before;
    Json::Value shown;
    for (int attempt = 0; attempt < 50; ++attempt) {
        before = rulesDocument(monitor.port());
        ASSERT_TRUE(parseJson(
            evaluate(browser, session,
                     "JSON.stringify({round: document.body.dataset.round, cards: "
                     "[...document.querySelectorAll('.card')].map(c => ({"
                     "rule: c.dataset.rule, value: c.querySelector('.latest-value').dataset.value,"
                     "reason: c.querySelector('.reason').textContent,"
                     // Drawn: a chart of Chart.js's on the canvas, with points on its line.
                     "drawn: ((window.Chart && Chart.getChart(c.querySelector('canvas'))) ||"
                     " {data: {datasets: [{data: []}]}}).data.datasets[0].data.length > 0,"
                     "points: c.dataset.points}))})")
                .asString(),
            shown));
        const Json::Value after = rulesDocument(monitor.port());
        const Json::Value round = before["monitor"]["round_started"];
        if (round == after["monitor"]["round_started"] &&
            number(shown["round"]) == round.asDouble()) {
            break;
        }
        shown = Json::Value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(shown.isNull()) << "the page never showed the API's round";
    const Json::Value& cards = shown["cards"];

    ASSERT_EQ(cards.size(), before["rules"].size()) << cards.toStyledString();
    for (Json::ArrayIndex i = 0; i < before["rules"].size(); ++i) {
        const Json::Value& rule = before["rules"][i];
        const Json::Value* card = nullptr;
        for (const Json::Value& candidate : cards) {
            if (candidate["rule"].asString() == ruleName(rule)) {
                card = &candidate;
            }
        }
        ASSERT_NE(card, nullptr) << "no chart for " << ruleName(rule);
        EXPECT_TRUE((*card)["drawn"].asBool()) << ruleName(rule);
        EXPECT_GE(std::atoi((*card)["points"].asString().c_str()), 1) << ruleName(rule);
        if (rule["value"].isNull()) {
            // The reason's sentence, where the record gives one beside its cause.
            const Json::Value& reason =
                rule.isMember("reason_text") ? rule["reason_text"] : rule["reason"];
            EXPECT_FALSE(reason.asString().empty()) << ruleName(rule);
            EXPECT_EQ((*card)["reason"].asString(), reason.asString()) << ruleName(rule);
            EXPECT_EQ((*card)["value"].asString(), "");
            // Each check without a value is a marker on the chart, whose tooltip gives the
            // reason that the history holds, on as many lines as it takes to stay inside
            // the chart (a tooltip cannot leave its canvas).
            Json::Value tooltip;
            ASSERT_TRUE(parseJson(
                evaluate(browser, session,
                         "(() => { const chart = Chart.getChart(document.querySelector("
                         "'.card[data-rule=\"" +
                             ruleName(rule) +
                             "\"] canvas'));"
                             " const gaps = chart.data.datasets[2];"
                             " const lines = [].concat(chart.options.plugins.tooltip.callbacks"
                             ".label({chart, dataset: gaps, raw: gaps.data[0], parsed: {y: 0}}));"
                             " chart.ctx.font = Chart.helpers.toFont("
                             "chart.options.plugins.tooltip.bodyFont).string;"
                             " return JSON.stringify({text: lines.join(' '), width: chart.width,"
                             " widest: Math.max(...lines.map(l => chart.ctx.measureText(l).width))"
                             "}); })()")
                    .asString(),
                tooltip));
            EXPECT_EQ(tooltip["text"].asString(), "no value: " + reason.asString())
                << ruleName(rule);
            // The line, beside its colour box and the tooltip's padding.
            EXPECT_LE(tooltip["widest"].asDouble() + 40, tooltip["width"].asDouble())
                << ruleName(rule) << ": " << tooltip["text"].asString();
        } else {
            EXPECT_EQ(number((*card)["value"]), rule["value"].asDouble()) << ruleName(rule);
        }
    }

    // Everything the page loaded came from the monitor.
    Json::Value resources;
    ASSERT_TRUE(parseJson(evaluate(browser, session,
                                   "JSON.stringify(performance.getEntriesByType('resource')"
                                   ".map(e => e.name))")
                              .asString(),
                          resources));
    EXPECT_GE(resources.size(), 3u);  // the style, the chart library, the script
    for (const Json::Value& url : resources) {
        EXPECT_EQ(url.asString().compare(0, origin.size(), origin), 0) << url.asString();
    }
    EXPECT_EQ(evaluate(browser, session, "typeof Chart").asString(), "function");

    params = Json::Value(Json::objectValue);
    params["format"] = "png";
    const std::string png = zpe::test::decodeBase64(
        browser.call("Page.captureScreenshot", params, session, error)["data"].asString());
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    zpe::test::writeFile(outputDir() + "/page_test-laptop.png", png);

    // On a phone's width nothing runs off to the side.
    params = Json::Value(Json::objectValue);
    params["width"] = 390;
    params["height"] = 844;
    params["deviceScaleFactor"] = 2;
    params["mobile"] = true;
    browser.call("Emulation.setDeviceMetricsOverride", params, session, error);
    ASSERT_TRUE(error.empty()) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(
        evaluate(browser, session, "document.documentElement.scrollWidth <= window.innerWidth")
            .asBool());
    params = Json::Value(Json::objectValue);
    params["format"] = "png";
    zpe::test::writeFile(
        outputDir() + "/page_test-phone.png",
        zpe::test::decodeBase64(
            browser.call("Page.captureScreenshot", params, session, error)["data"].asString()));
    EXPECT_TRUE(monitor.running());
}

// The range chosen in the header redraws every chart at once, from the history on disk:
// nine days of a rule's history laid down before the monitor starts (at another step, so
// that the monitor carries it over to its own), reached three hours in every twelve.
TEST_F(PageTest, EveryRangeRendersWithItsShadingOnAPhone) {
    const std::string rule = "0__4_0";  // the memory rule
    mkdir("/var/lib/zanto", 0755);
    mkdir("/var/lib/zanto/monitor", 0755);
    // The earlier tests' monitors left databases and their daemon's journal, whose updates
    // of now would come after the ones laid down here.
    ASSERT_EQ(system(("rm -rf " + std::string(zpe::tools::kHistoryDir) + " " +
                      zpe::tools::ownRrdcachedPlace(zpe::tools::kHistoryDir).folder)
                         .c_str()),
              0);
    mkdir(zpe::tools::kHistoryDir, 0755);
    {
        const zpe::tools::HistoryLayout layout = zpe::tools::historyLayout(
            zpe::tools::parseHistoryTiers(zpe::tools::kDefaultHistoryTiers, "tiers"), 60);
        const std::string path =
            std::string(zpe::tools::kHistoryDir) + "/" + zpe::tools::historyFileName(rule);
        const double now = std::floor(static_cast<double>(std::time(nullptr)) / 60) * 60;
        // A daemon of the test's own, in the monitor's place; it writes all out as it stops.
        zpe::tools::RrdcachedDaemon writer(zpe::tools::kHistoryDir, 300, true);
        writer.start(60);
        zpe::tools::RrdcachedConnection rrdcached(writer.socketPath(), 60);
        zpe::tools::createHistoryDatabase(rrdcached, path, layout, now - 9 * 86400);
        std::string lines;
        size_t count = 0;
        for (double t = now - 9 * 86400 + 60; t < now - 120; t += 60, ++count) {
            const bool reached = std::fmod(t, 12 * 3600) < 3 * 3600;
            lines += zpe::tools::historyUpdateLine(path, t, reached ? 60.0 : 20.0, reached);
        }
        const auto errors = rrdcached.batch(lines, count);
        ASSERT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors[0].first
                                    << " " << errors[0].second;
    }
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    zpe::test::MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "1"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const std::string profile = "/tmp/chromium-profile";
    mkdir(profile.c_str(), 0700);
    zpe::test::HeadlessChromium browser(profile, outputDir() + "/page_test-chromium.log");
    std::string error;
    const std::string session = openPage(browser, monitor.port(), 390, 844, true, error);
    ASSERT_FALSE(session.empty()) << error;
    ASSERT_TRUE(error.empty()) << error;

    for (const char* range : {"3600", "21600", "86400", "604800", "7776000"}) {
        SCOPED_TRACE(range);
        evaluate(browser, session,
                 std::string("(document.querySelector('.range button[data-seconds=\"") + range +
                     "\"]') || {click() {}}).click()");
        // Drawn anew: every card at the range chosen, the memory rule's among them.
        Json::Value shown;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const Json::Value text = evaluate(
                browser, session,
                "JSON.stringify([...document.querySelectorAll('.card')].map(c => ({"
                "rule: c.dataset.rule, range: c.dataset.range, periods: c.dataset.periods,"
                "points: ((window.Chart && Chart.getChart(c.querySelector('canvas'))) ||"
                " {data: {datasets: [{data: []}]}}).data.datasets[0].data.filter(p => p.y !== null)"
                ".length})))");
            shown = Json::Value();
            if (!parseJson(text.asString(), shown) || shown.size() < 4) {
                continue;
            }
            bool all = true;
            for (const Json::Value& card : shown) {
                all = all && card["range"].asString() == range;
            }
            if (all) {
                break;
            }
            shown = Json::Value();
        }
        ASSERT_FALSE(shown.isNull()) << "the charts were not drawn at the range";
        for (const Json::Value& card : shown) {
            if (card["rule"].asString() == rule) {
                EXPECT_GE(card["points"].asInt(), 2) << card;
                // The monitor's own reached period at the short ranges; the laid-down ones
                // at the long ones (3 in every 12 hours).
                EXPECT_GE(
                    std::atoi(card["periods"].asString().c_str()),
                    std::string(range) == "604800" || std::string(range) == "7776000" ? 10 : 1)
                    << card;
            }
        }
        EXPECT_TRUE(
            evaluate(browser, session, "document.documentElement.scrollWidth <= window.innerWidth")
                .asBool());
        screenshot(browser, session, std::string("range-") + range);
    }
    EXPECT_NE(monitor.errors().find("history of rule " + rule + ": its database kept 1 min for"),
              std::string::npos)
        << monitor.errors();
    EXPECT_TRUE(monitor.running());
}

}  // namespace
