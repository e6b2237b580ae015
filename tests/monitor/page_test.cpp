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
#include <map>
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
// (a phone's when `mobile`), whose requests the browser reports from the first one on; its
// session, or empty with `error` set.
std::string openPage(zpe::test::HeadlessChromium& browser, int port, int width, int height,
                     bool mobile, std::string& error) {
    Json::Value params(Json::objectValue);
    params["url"] = "about:blank";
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
    browser.call("Network.enable", Json::Value(Json::objectValue), session, error);
    params = Json::Value(Json::objectValue);
    params["url"] = "http://127.0.0.1:" + std::to_string(port) + "/";
    browser.call("Page.navigate", params, session, error, 30);
    return error.empty() ? session : "";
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

// What a person takes in at a glance, read off the page as a JSON object. `dim` is how
// opaque an element is drawn, its ancestors' opacity included; each chart's axes, and the
// values it draws within them.
const char* const kGlance = R"(JSON.stringify((() => {
  const dim = (e) => { let o = 1; for (; e; e = e.parentElement) o *= getComputedStyle(e).opacity; return o; };
  const pill = (id) => ({ text: document.getElementById(id).textContent,
    cls: document.getElementById(id).className, dim: dim(document.getElementById(id)) });
  return {
  appliance: document.getElementById('appliance').textContent,
  summary: document.getElementById('summary').textContent,
  summaryDim: dim(document.getElementById('summary')),
  title: document.title,
  monitor: document.getElementById('monitor-state').textContent,
  service: document.getElementById('service-state').textContent,
  servicePill: pill('service-state'),
  round: document.getElementById('round-state').textContent,
  dataFrom: document.getElementById('range-note').textContent,
  overflow: document.documentElement.scrollWidth > window.innerWidth,
  // What runs off to the side, if anything.
  wide: [...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right >
    document.documentElement.clientWidth + 1).slice(0, 3).map(e => e.tagName + '.' + e.className),
  firstCardTop: (document.querySelector('.card') || {getBoundingClientRect: () => ({top: 1e9})})
    .getBoundingClientRect().top,
  viewport: window.innerHeight,
  now: Date.now() / 1000,
  groups: [...document.querySelectorAll('section.group h2')].map(h => h.textContent),
  // Each group's rows of cards: how many, and how much of the row they leave empty.
  rows: [...document.querySelectorAll('.cards')].map(g => {
    const rows = new Map();
    for (const c of g.children) {
      const r = c.getBoundingClientRect();
      const row = rows.get(Math.round(r.top)) || { cards: 0, left: 1e9, right: -1e9 };
      row.cards += 1; row.left = Math.min(row.left, r.left); row.right = Math.max(row.right, r.right);
      rows.set(Math.round(r.top), row);
    }
    const box = g.getBoundingClientRect();
    return [...rows.values()].map(row => ({ cards: row.cards,
      empty: box.width - (row.right - row.left) }));
  }),
  cards: [...document.querySelectorAll('.card')].map(c => {
    const chart = window.Chart && Chart.getChart(c.querySelector('canvas'));
    const x = chart ? chart.scales.x : { min: null, max: null };
    const drawn = chart ? chart.data.datasets[0].data.filter(p => p.y !== null &&
      p.x >= x.min && p.x <= x.max) : [];
    return {
      rule: c.dataset.rule, rank: c.dataset.rank,
      state: c.querySelector('.state').textContent, badge: c.querySelector('.state').className,
      severity: c.querySelector('.severity').textContent,
      since: c.querySelector('.since').textContent, sinceTime: Number(c.dataset.since || 0),
      value: c.querySelector('.latest-value').textContent,
      raw: c.querySelector('.latest-value').dataset.value,
      measuredAt: Number(c.querySelector('.latest-value').dataset.measuredAt || 0),
      threshold: c.querySelector('.threshold').textContent,
      dim: dim(c.querySelector('.latest-value')),
      reason: c.querySelector('.reason').textContent,
      description: c.querySelector('.description').textContent,
      atEdge: c.dataset.thresholdAtEdge, range: c.dataset.range, periods: Number(c.dataset.periods),
      step: Number(c.dataset.step || 0),
      xMin: x.min / 1000, xMax: x.max / 1000,
      scaleMin: chart ? chart.scales.y.min : null, scaleMax: chart ? chart.scales.y.max : null,
      drawn: drawn.length,
      lastDrawn: drawn.length ? drawn[drawn.length - 1].x / 1000 : null,
      lastValue: drawn.length ? drawn[drawn.length - 1].y : null,
      largest: drawn.length ? Math.max(...drawn.map(p => p.y)) : null,
    };
  }),
}; })()))";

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

// Every chart of `glance` reads at its range: it spans from its data's first time `begins`
// (or the range's start, whichever is later; within `slack` seconds) to now, so that a fresh
// monitor's minutes are not squeezed against the right edge; a card with a value draws it, its
// latest point among them, and its axis covers what it draws and the threshold (unless that is
// drawn on the edge); a card without a value has an axis up to its threshold, not an empty one.
void expectChartsFitTheirData(const Json::Value& glance, double range, double begins,
                              double slack) {
    const double now = glance["now"].asDouble();
    const double start = std::max(now - range, begins);
    for (const Json::Value& card : glance["cards"]) {
        SCOPED_TRACE(card["rule"].asString());
        EXPECT_GE(card["xMin"].asDouble(), start - slack) << card;
        EXPECT_LE(card["xMin"].asDouble(), start + slack) << card;
        EXPECT_NEAR(card["xMax"].asDouble(), now, 30) << card;
        const std::string thresholdText = card["threshold"].asString();
        const double threshold = number(thresholdText.substr(thresholdText.find(' ') + 1));
        // A threshold is drawn on the edge only above values that are drawn.
        if (card["atEdge"].asString() != "1" || card["drawn"].asInt() == 0) {
            EXPECT_GE(card["scaleMax"].asDouble(), threshold) << card;
        }
        if (card["raw"].asString().empty()) {
            continue;
        }
        ASSERT_GE(card["drawn"].asInt(), 1) << card;
        // The latest value is drawn, even where its step ends after now.
        EXPECT_GE(card["lastDrawn"].asDouble(),
                  std::min(card["measuredAt"].asDouble(), card["xMax"].asDouble()) - 1)
            << card;
        EXPECT_GE(card["scaleMax"].asDouble(), card["largest"].asDouble()) << card;
        EXPECT_GT(card["scaleMax"].asDouble(), card["scaleMin"].asDouble()) << card;
    }
}

// The page at a glance, on a laptop's width and a phone's: the appliance's name and the
// count in the header and the tab's title, the monitor's and the service's state, the last
// round's time and age; reached cards first, then those without a value, each with a
// badge of its own and the reason; descriptions and display names; a threshold far above
// the values drawn at the chart's edge; values to three significant digits; every rule's
// severity, and since when the reached one is; charts that start at the fresh monitor's
// first data, from its first round on. Then the monitor stops, and the page dims
// everything its last round showed and counts its age.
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
    const double started = static_cast<double>(std::time(nullptr));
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
        if (!screen.mobile) {
            // From the first round the page draws on, before the history has much.
            ASSERT_TRUE(waitFor(browser, session,
                                "Number(document.body.dataset.rounds) >= 1 && "
                                "document.querySelectorAll('.card').length === 5"));
            Json::Value first;
            ASSERT_TRUE(parseJson(evaluate(browser, session, kGlance).asString(), first));
            expectChartsFitTheirData(first, 3600, started, 20);
        }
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
            EXPECT_EQ(card["severity"].asString(), "info");  // every rule here is of level 0
            if (card["state"].asString() == "reached") {
                // To the history's step, which its first update may cover from before it.
                EXPECT_GE(card["sinceTime"].asDouble(), started - 15)
                    << std::fixed << started << card;
                EXPECT_LE(card["sinceTime"].asDouble(), glance["now"].asDouble()) << card;
                EXPECT_TRUE(std::regex_match(card["since"].asString(),
                                             std::regex("since \\d\\d:\\d\\d:\\d\\d")))
                    << card;
            } else {
                EXPECT_EQ(card["since"].asString(), "") << card;
            }
        }
        expectChartsFitTheirData(glance, 3600, started, 20);
        EXPECT_TRUE(std::regex_match(glance["dataFrom"].asString(),
                                     std::regex("data from \\d\\d:\\d\\d:\\d\\d")))
            << glance["dataFrom"];
        screenshot(browser, session, screen.name);
        // At every longer range too the fresh monitor's charts start at its first data,
        // whatever the coarse steps of the longer ranges.
        for (const char* range : {"21600", "86400", "604800", "7776000"}) {
            SCOPED_TRACE(range);
            evaluate(browser, session,
                     std::string("document.querySelector('.range button[data-seconds=\"") + range +
                         "\"]').click()");
            ASSERT_TRUE(waitFor(browser, session,
                                std::string("[...document.querySelectorAll('.card')].every(c => "
                                            "c.dataset.range === '") +
                                    range + "')"));
            Json::Value ranged;
            ASSERT_TRUE(parseJson(evaluate(browser, session, kGlance).asString(), ranged));
            expectChartsFitTheirData(ranged, std::atof(range), started, 20);
        }
        screenshot(browser, session, std::string(screen.name) + "-90d");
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
    for (const Json::Value& card : stale["cards"]) {
        EXPECT_LT(card["dim"].asDouble(), 0.6) << card;
    }
    EXPECT_LT(stale["summaryDim"].asDouble(), 0.6);
    // The service's state of the last round stays, dimmed, and no longer in green.
    EXPECT_EQ(stale["servicePill"]["text"].asString(), "resource monitor: answering");
    EXPECT_LT(stale["servicePill"]["dim"].asDouble(), 0.6);
    EXPECT_TRUE(evaluate(browser, session,
                         "getComputedStyle(document.getElementById('service-state')).color === "
                         "getComputedStyle(document.querySelector('.threshold')).color")
                    .asBool());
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
    const std::string session = openPage(browser, monitor.port(), 1200, 1100, false, error);
    ASSERT_FALSE(session.empty()) << error
                                  << zpe::test::readFile(outputDir() + "/page_test-chromium.log");
    Json::Value params;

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
    // Nor did the browser ask for anything that the monitor does not serve: its icon is in
    // the page.
    EXPECT_GE(browser.requestedUrls().size(), 4u);
    for (const std::string& url : browser.requestedUrls()) {
        EXPECT_TRUE(url.compare(0, origin.size(), origin) == 0 || url.compare(0, 5, "data:") == 0)
            << url;
        EXPECT_EQ(url.find("favicon"), std::string::npos) << url;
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

// The shaded periods of a rule's chart as they are painted: the runs of reddish pixels along
// a line just below the chart's top, where no line is drawn; their count and the narrowest
// in CSS pixels.
std::string shadedRuns(const std::string& rule) {
    return "(() => { const canvas = document.querySelector('.card[data-rule=\"" + rule +
           "\"] canvas'); const chart = Chart.getChart(canvas);"
           " const ratio = canvas.width / chart.width; const area = chart.chartArea;"
           " const row = canvas.getContext('2d').getImageData(Math.round(area.left * ratio),"
           " Math.round((area.top + 3) * ratio), Math.round((area.right - area.left) * ratio),"
           " 1).data;"
           " let runs = 0, width = 0, narrowest = Infinity;"
           " for (let i = 0; i <= row.length; i += 4) {"
           "   if (i < row.length && row[i] - row[i + 1] > 12) { if (width++ === 0) runs++; }"
           "   else if (width > 0) { narrowest = Math.min(narrowest, width); width = 0; } }"
           " return JSON.stringify({runs, narrowest: runs ? narrowest / ratio : 0}); })()";
}

// The range chosen in the header redraws every chart at once, from the history on disk, on a
// laptop's width and a phone's: nine days of a rule's history laid down before the monitor
// starts (at another step, so that the monitor carries it over to its own), reached for ten
// minutes in every twelve hours, which at 7 d and 90 d is narrower than a pixel; beside it,
// rules of each level that are reached from the monitor's first round, whose one point at
// 90 d lies in a step that ends after now, and five cards in one group, one more than a
// laptop's row holds.
TEST_F(PageTest, EveryRangeReadsOnALaptopAndAPhone) {
    for (const std::vector<std::string>& fields : {
             std::vector<std::string>{"--type", "system", "--resource", "memory", "--threshold",
                                      "1", "--level", "1", "--max-retry", "1", "--min-check", "1"},
             std::vector<std::string>{"--type", "system", "--resource", "memory", "--threshold",
                                      "1", "--level", "2", "--max-retry", "1", "--min-check", "1"},
             std::vector<std::string>{"--type", "system", "--resource", "cpu", "--threshold", "101",
                                      "--min-check", "1"},
             std::vector<std::string>{"--type", "system", "--resource", "load1", "--threshold",
                                      "1000", "--min-check", "1"},
         }) {
        std::vector<std::string> args = {"rules", "add"};
        args.insert(args.end(), fields.begin(), fields.end());
        const auto added = runTool(args);
        ASSERT_EQ(added.status, 0) << added.err;
    }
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
    const double now = std::floor(static_cast<double>(std::time(nullptr)) / 60) * 60;
    const double laidFrom = now - 9 * 86400;
    {
        const zpe::tools::HistoryLayout layout = zpe::tools::historyLayout(
            zpe::tools::parseHistoryTiers(zpe::tools::kDefaultHistoryTiers, "tiers"), 60);
        const std::string path =
            std::string(zpe::tools::kHistoryDir) + "/" + zpe::tools::historyFileName(rule);
        // A daemon of the test's own, in the monitor's place; it writes all out as it stops.
        zpe::tools::RrdcachedDaemon writer(zpe::tools::kHistoryDir, 300, true);
        writer.start(60);
        zpe::tools::RrdcachedConnection rrdcached(writer.socketPath(), 60);
        zpe::tools::createHistoryDatabase(rrdcached, path, layout, laidFrom);
        std::string lines;
        size_t count = 0;
        // A flat value, so that no line crosses the shading near the chart's top.
        for (double t = laidFrom + 60; t < now - 120; t += 60, ++count) {
            lines += zpe::tools::historyUpdateLine(path, t, 10.0, std::fmod(t, 12 * 3600) < 600);
        }
        const auto errors = rrdcached.batch(lines, count);
        ASSERT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors[0].first
                                    << " " << errors[0].second;
    }
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const double started = static_cast<double>(std::time(nullptr));
    zpe::test::MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "1"});
    ASSERT_GT(monitor.port(), 0) << monitor.errors();
    const std::string profile = "/tmp/chromium-profile";
    mkdir(profile.c_str(), 0700);
    zpe::test::HeadlessChromium browser(profile, outputDir() + "/page_test-chromium.log");
    const struct {
        const char* name;
        int width;
        int height;
        bool mobile;
        // Cards of the system group in each of its rows.
        std::vector<int> systemRows;
    } screens[] = {{"laptop", 1366, 768, false, {3, 2}},
                   {"phone", 390, 844, true, {1, 1, 1, 1, 1}}};
    std::vector<std::string> sessions;
    for (const auto& screen : screens) {
        std::string error;
        sessions.push_back(
            openPage(browser, monitor.port(), screen.width, screen.height, screen.mobile, error));
        ASSERT_FALSE(sessions.back().empty()) << error;
    }

    const struct {
        double seconds;
        // Shaded periods of the laid-down history, at least: one step each, apart at 7 d and
        // 90 d; at the short ranges, the monitor's own.
        int periods;
        // How far from the laid-down history's start a chart may begin: its first step.
        double slack;
    } ranges[] = {
        {3600, 1, 60}, {21600, 1, 120}, {86400, 2, 240}, {604800, 12, 960}, {7776000, 15, 12000}};
    // The severity that each level's alerts carry.
    const std::map<std::string, std::string> severities = {
        {"0__4_0", "info"}, {"0__4_1", "warning"}, {"0__4_2", "critical"}};
    for (const auto& range : ranges) {
        const std::string seconds = std::to_string(static_cast<long>(range.seconds));
        for (size_t i = 0; i < sessions.size(); ++i) {
            const auto& screen = screens[i];
            const std::string& session = sessions[i];
            SCOPED_TRACE(std::string(screen.name) + " at " + seconds + " s");
            evaluate(browser, session,
                     "(document.querySelector('.range button[data-seconds=\"" + seconds +
                         "\"]') || {click() {}}).click()");
            // Drawn anew: every card at the range chosen, the reached ones with their start.
            ASSERT_TRUE(waitFor(browser, session,
                                "document.querySelectorAll('.card').length === 8 && "
                                "[...document.querySelectorAll('.card')].every(c => "
                                "c.dataset.range === '" +
                                    seconds + "' && (c.dataset.rank !== '0' || c.dataset.since))"));
            // A round may land between the chart's drawing and the card's: the glance is
            // taken again until both show the same round, for a while.
            const auto sameRound = [&range](const Json::Value& taken) {
                for (const Json::Value& card : taken["cards"]) {
                    if (range.seconds > 30 * 86400 && !card["raw"].asString().empty() &&
                        card["lastValue"].asDouble() != number(card["raw"])) {
                        return false;
                    }
                }
                return true;
            };
            Json::Value glance;
            for (int attempt = 0; attempt < 40; ++attempt) {
                ASSERT_TRUE(parseJson(evaluate(browser, session, kGlance).asString(), glance));
                if (sameRound(glance)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            expectChartsFitTheirData(glance, range.seconds, laidFrom, range.slack);
            // Beside the range, where the charts start later than it.
            EXPECT_TRUE(std::regex_match(
                glance["dataFrom"].asString(),
                std::regex(range.seconds > 9 * 86400 ? "data from \\d\\d/\\d\\d \\d\\d:\\d\\d"
                                                     : "")))
                << glance["dataFrom"];
            EXPECT_FALSE(glance["overflow"].asBool()) << glance["wide"];
            for (const Json::Value& card : glance["cards"]) {
                const std::string name = card["rule"].asString();
                SCOPED_TRACE(name);
                // Where the last step ends after now (3 h at 90 d), the round's value stands
                // for it, as the card shows it.
                if (range.seconds > 30 * 86400 && !card["raw"].asString().empty()) {
                    EXPECT_EQ(card["lastValue"].asDouble(), number(card["raw"])) << card;
                }
                const auto severity = severities.find(name);
                if (severity != severities.end()) {
                    EXPECT_EQ(card["state"].asString(), "reached") << card;
                    EXPECT_EQ(card["severity"].asString(), severity->second) << card;
                    EXPECT_LE(card["sinceTime"].asDouble(), glance["now"].asDouble()) << card;
                    EXPECT_NE(card["since"].asString(), "") << card;
                }
                if (name == "0__4_1" || name == "0__4_2") {
                    EXPECT_GE(card["sinceTime"].asDouble(), started - 15) << card;
                }
                if (name == rule) {
                    EXPECT_GE(card["periods"].asInt(), range.periods) << card;
                    Json::Value runs;
                    ASSERT_TRUE(
                        parseJson(evaluate(browser, session, shadedRuns(rule)).asString(), runs));
                    EXPECT_GE(runs["runs"].asInt(), range.periods) << runs << card;
                    EXPECT_GE(runs["narrowest"].asDouble(), 2) << runs;
                }
            }
            // Every group's rows as wide as the group; the system group's, first for its
            // reached cards, as even as they can be.
            for (const Json::Value& group : glance["rows"]) {
                for (const Json::Value& row : group) {
                    EXPECT_LT(row["empty"].asDouble(), 2) << glance["rows"];
                }
            }
            ASSERT_EQ(glance["groups"][0].asString(), "system");
            std::vector<int> systemRows;
            for (const Json::Value& row : glance["rows"][0]) {
                systemRows.push_back(row["cards"].asInt());
            }
            EXPECT_EQ(systemRows, screen.systemRows) << glance["rows"];
            screenshot(browser, session, std::string("range-") + screen.name + "-" + seconds);
        }
    }
    EXPECT_NE(monitor.errors().find("history of rule " + rule + ": its database kept 1 min for"),
              std::string::npos)
        << monitor.errors();
    EXPECT_TRUE(monitor.running());
}

}  // namespace
