// The renderings of a round's model: the table, the JSON of `monitor --json` and the
// document of /api/v1/rules, each from a model alone, for a table of models.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "round_outputs.h"
#include "support/RuleModel.h"

namespace {

using zpe::monitor::RoundFigures;
using zpe::monitor::RuleFigures;

// 2023-11-14T22:13:20.250Z
const std::chrono::system_clock::time_point kEnded{std::chrono::milliseconds(1700000000250)};

// Builds the starting point the other fixtures vary. The name, type, object and resource come from
// the caller, and the rest are fixed defaults that reappear in the expected texts, such as 80 as
// the threshold and "max_retry":3. Nothing is measured here, so a figure left as returned prints
// "measuring…" as its value and "-" as its state.
RuleFigures rule(const std::string& name, int type, const std::string& object, int resource) {
    RuleFigures figures;
    // The description is changed through changeRule and a callback, not by assigning to the
    // figures. Later helpers call it again on the same figures, changing just the fields they name
    // and keeping the others as set here.
    zpe::test::changeRule(figures, [&](zpe::monitor::RuleDescription& r) {
        r.name = name;
        r.type = type;
        r.object = object;
        r.resource = resource;
        r.threshold = 80;
        // Also the denominator of the pending state: a run of 1 prints as "pending 1/3".
        r.maxRetry = 3;
        r.minCheck = 10;
        r.severity = "info";
    });
    return figures;
}

// A value below the threshold on the first of three checks, marked.
RuleFigures pendingCpu() {
    // Type 0 with an empty object prints plain "system" in the OBJECT column, with no name after
    // it, and resource 0 prints as "cpu".
    RuleFigures figures = rule("0__0_0", 0, "", 0);
    figures.checked = true;
    figures.measurement.value = 42.5;
    // One and a half seconds before the round's end, so that "measured_at" (22:13:18.750) and the
    // round's own "time" (22:13:20.250) differ in the JSON and a mix-up of the two would show.
    figures.measurement.time = kEnded - std::chrono::milliseconds(1500);
    // The run together with a state of false is what yields "pending 1/3". With a run of 0 the
    // same state reads "not reached", as in the rules of the second test.
    figures.run = 1;
    figures.state = false;
    figures.marked = true;
    return figures;
}

// No value, and the state not read yet.
RuleFigures silentVolume() {
    // The value and the state are both left unset: JSON gives null for "value" and "reached", and
    // the state reads "unknown". It is not "-", because the rule counts as checked.
    RuleFigures figures = rule("1_/volume1_10_0", 1, "/volume1", 10);
    figures.checked = true;
    figures.measurement.time = kEnded;
    figures.measurement.reason.cause = zpe::tools::NoValueCause::ServiceDown;
    figures.measurement.reason.text = "the service does not answer";
    // The table joins the reason's text and this note with "; " in the NOTE column, while the JSON
    // keeps them apart as "reason_text" and "note".
    figures.note = "waiting for the rule-reached state";
    return figures;
}

// Before its first measurement, with its description and its display name; and a type
// that chooses no kind.
RuleFigures unmeasuredService() {
    // The checked flag stays false, which gives "measuring…" and "-" in the table and leaves
    // "measured_at" out of the JSON altogether.
    RuleFigures figures = rule("3_web_0_0", 3, "web", 0);
    zpe::test::changeRule(figures, [&](zpe::monitor::RuleDescription& r) {
        // In the JSON the description comes out under the key "hash", which is an empty string for
        // the rules that have none. The display name has its own key, "display_name", which is
        // absent when no name is set.
        r.description = "front end";
        r.displayName = "Web server";
    });
    return figures;
}
RuleFigures unknownType() {
    // A type without a kind still gets a row: "type 9" as the object, "unknown" as the JSON kind,
    // a null unit, and so a threshold printed as a bare 80 without a percent sign.
    return rule("9__0_0", 9, "", 0);
}

// The answer has three states. True and false pass to both JSON members; nullopt gives null for
// "resource_monitor_answered".
RoundFigures round(std::vector<RuleFigures> rules, std::optional<bool> answered) {
    RoundFigures figures;
    figures.endedAt = kEnded;
    figures.durationSeconds = 1.5;
    // Agrees with the other two figures: the end at 1700000000.25 less the duration of 1.5
    // seconds.
    figures.startedAt = 1699999998.75;
    figures.intervalSeconds = 5;
    figures.appliance = "box1";
    figures.resourceMonitorAnswered = answered;
    // Without an answer the service counts as answering, so the first case has
    // "resource_monitor_answered" null beside "resource_monitor_answers" true.
    figures.serviceAnswered = answered.value_or(true);
    figures.rules = std::move(rules);
    return figures;
}

// Captures what printRoundTable writes to a stdio stream by handing it a stream in memory, so no
// temporary file is needed. With the default view, nothing is cut in the expected tables.
std::string tableText(const RoundFigures& figures, const zpe::monitor::View& view = {}) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    zpe::monitor::printRoundTable(out, figures, view);
    // The buffer and its size are only certain to be up to date after a flush or a close, so the
    // stream has to be closed before the text is copied.
    std::fclose(out);
    std::string result(text, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller, and closing the
    // stream does not release it.
    std::free(text);
    return result;
}

// An empty indentation makes jsoncpp write everything on one line without a final newline. Its
// objects keep their members sorted by key, which is why the expected texts are in alphabetical
// order whatever order the renderer adds them in.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// One model with the text expected from each of the three renderings. The document of
// /api/v1/rules has no text of its own: the test assembles it from the last two members.
struct Case {
    const char* what;
    RoundFigures model;
    std::string table;
    std::string json;     // compact, as --json prints a round of a running monitor
    std::string monitor;  // the "monitor" member that /api/v1/rules adds
};

TEST(RoundOutputsTest, EachOutputIsAFunctionOfTheModel) {
    // The end of the round is the same for every model, and "time" sorts last among the top-level
    // keys, so each expected JSON closes with this piece and a brace.
    const std::string ended = R"("time":"2023-11-14T22:13:20.250Z")";
    const std::vector<Case> cases = {
        {"no rules", round({}, std::nullopt),
         "RULE  OBJECT  RESOURCE  VALUE  THRESHOLD  STATE  NOTE\n",
         R"({"duration_seconds":1.5,"resource_monitor_answered":null,"rules":[],)" + ended + "}",
         R"({"appliance":"box1","interval":5.0,"resource_monitor_answers":true,"round_duration":1.5,"round_started":1699999998.75})"},
        {"a value, pending", round({pendingCpu()}, true),
         "RULE    OBJECT  RESOURCE  VALUE   THRESHOLD  STATE        NOTE\n"
         "0__0_0  system  cpu       42.5 %  80 %       pending 1/3  \n",
         R"({"duration_seconds":1.5,"resource_monitor_answered":true,"rules":[{"hash":"","kind":"system",)"
         R"("level":0,"marked":true,"max_retry":3,"measured_at":"2023-11-14T22:13:18.750Z",)"
         R"("min_check":10,"object":"","reached":false,"resource":"cpu","resource_number":0,)"
         R"("rule":"0__0_0","run":1,"severity":"info","state":"pending 1/3","threshold":80,"type":0,"unit":"%",)"
         R"("value":42.5}],)" +
             ended + "}",
         R"({"appliance":"box1","interval":5.0,"resource_monitor_answers":true,"round_duration":1.5,"round_started":1699999998.75})"},
        {"no value, unmarked", round({silentVolume()}, false),
         "RULE             OBJECT           RESOURCE    VALUE     THRESHOLD  STATE    NOTE\n"
         "1_/volume1_10_0  volume /volume1  crash-dump  no value  80 %       unknown  "
         "the service does not answer; waiting for the rule-reached state\n",
         R"({"duration_seconds":1.5,"resource_monitor_answered":false,"rules":[{"hash":"","kind":"volume",)"
         R"("level":0,"marked":false,"max_retry":3,"measured_at":"2023-11-14T22:13:20.250Z",)"
         R"("min_check":10,"note":"waiting for the rule-reached state","object":"/volume1",)"
         R"("reached":null,"reason":"service_down","reason_text":"the service does not answer",)"
         R"("resource":"crash-dump","resource_number":10,"rule":"1_/volume1_10_0","run":0,)"
         R"("severity":"info","state":"unknown","threshold":80,"type":1,"unit":"%","value":null}],)" +
             ended + "}",
         R"({"appliance":"box1","interval":5.0,"resource_monitor_answers":false,"round_duration":1.5,"round_started":1699999998.75})"},
        {"not measured yet, unknown type",
         round({unmeasuredService(), unknownType()}, std::nullopt),
         "RULE       OBJECT       RESOURCE  VALUE       THRESHOLD  STATE  NOTE\n"
         "3_web_0_0  service web  cpu       measuring\u2026  80 %       -      \n"
         "9__0_0     type 9       cpu       measuring\u2026  80         -      \n",
         R"({"duration_seconds":1.5,"resource_monitor_answered":null,"rules":[{)"
         R"("display_name":"Web server","hash":"front end","kind":"service",)"
         R"("level":0,"marked":false,"max_retry":3,"min_check":10,"object":"web","reached":null,)"
         R"("resource":"cpu","resource_number":0,"rule":"3_web_0_0","run":0,"severity":"info","state":"-",)"
         R"("threshold":80,"type":3,"unit":"%","value":null},{"hash":"","kind":"unknown","level":0,)"
         R"("marked":false,"max_retry":3,"min_check":10,"object":"","reached":null,)"
         R"("resource":"cpu","resource_number":0,"rule":"9__0_0","run":0,"severity":"info","state":"-",)"
         R"("threshold":80,"type":9,"unit":null,"value":null}],)" +
             ended + "}",
         R"({"appliance":"box1","interval":5.0,"resource_monitor_answers":true,"round_duration":1.5,"round_started":1699999998.75})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tableText(c.model), c.table) << c.what;
        EXPECT_EQ(compact(zpe::monitor::roundToJson(c.model)), c.json) << c.what;
        // The same JSON, with the monitor's state beside the rules, on one line.
        const std::string document = zpe::monitor::renderRulesDocument(c.model);
        // "monitor" sorts after "duration_seconds" and before "resource_monitor_answered", so the
        // extra member belongs exactly at this position. Every expected JSON must contain this
        // key, since substr throws when given npos as its start.
        const size_t at = c.json.find(R"("resource_monitor_answered")");
        // For the model without rules this gives
        // {"duration_seconds":1.5,"monitor":{…},"resource_monitor_answered":null,"rules":[],"time":…}.
        // The document ends in a newline, which the compact JSON compared above lacks.
        EXPECT_EQ(document, c.json.substr(0, at) + R"("monitor":)" + c.monitor + "," +
                                c.json.substr(at) + "\n")
            << c.what;
    }
}

}  // namespace

namespace {

// Builds a checked and marked rule for the layout test. The run stays 0 and the state is always
// set, so a rule without a value reads "not reached" here, not "unknown" as in the first test.
RuleFigures measured(const std::string& name, int type, const std::string& object, int resource,
                     int threshold, std::optional<double> value, bool reached) {
    RuleFigures figures = rule(name, type, object, resource);
    zpe::test::changeRule(figures,
                          [&](zpe::monitor::RuleDescription& r) { r.threshold = threshold; });
    figures.checked = true;
    figures.measurement.value = value;
    figures.state = reached;
    figures.marked = true;
    // A missing value brings a reason with a long text, which gives the narrower layouts a note to
    // cut.
    if (!value) {
        figures.measurement.reason.cause = zpe::tools::NoValueCause::NoIscsiStatistics;
        figures.measurement.reason.text =
            "no iSCSI statistics at /var/lib/zanto/iscsi/iscsitop.stats";
    }
    return figures;
}

// Rules that a table must tell apart at every width: four of one resource of one object
// that differ by their level alone (0__4_2 and 0__4_3), or by their level and their
// threshold or state, beside a rule without a value and one with a small value.
RoundFigures levelledRules() {
    // The order matters. The table puts reached rules first, then those without a value, then the
    // others, and keeps the list's order within each group. The values also exercise rounding to
    // three significant digits: 87.04 prints as 87.0, 5.893 as 5.89, and 0.0764 stays whole.
    std::vector<RuleFigures> rules = {
        measured("0__4_0", 0, "", 4, 10, 87.04, true),
        measured("0__4_1", 0, "", 4, 10, 87.04, false),
        measured("0__4_2", 0, "", 4, 90, 87.04, false),
        measured("0__4_3", 0, "", 4, 90, 87.04, false),
        measured("2_lun-a_7_0", 2, "lun-a", 7, 4000, std::nullopt, false),
        measured("3_demo-web_0_0", 3, "demo-web", 0, 1, 5.893, true),
        measured("3_demo-web_5_0", 3, "demo-web", 5, 1, 0.0764, false),
    };
    // The levels are set by position in the list above, so a rule inserted before these would
    // shift them to the wrong ones.
    zpe::test::changeRule(rules[1], [&](zpe::monitor::RuleDescription& r) { r.level = 1; });
    // Two of the three tries turn this rule into "pending 2/3", so it differs from 0__4_0 by state
    // as well as by level.
    rules[1].run = 2;
    zpe::test::changeRule(rules[2], [&](zpe::monitor::RuleDescription& r) { r.level = 2; });
    zpe::test::changeRule(rules[3], [&](zpe::monitor::RuleDescription& r) { r.level = 3; });
    return round(std::move(rules), true);
}

// In the file's order: not reached, no value, reached.
RoundFigures threeRules() {
    // All three rules have level 0, so the expected tables have no LEVEL column. The list is in
    // the reverse of the printed order, so a table that did not sort would fail. The value 0.0
    // prints as a plain "0".
    return round({measured("3_demo-web_5_0", 3, "demo-web", 5, 1, 0.0, false),
                  measured("2_lun-a_7_0", 2, "lun-a", 7, 4000, std::nullopt, false),
                  measured("0__4_0", 0, "", 4, 90, 91.5, true)},
                 true);
}

// A width of 0 means no limit: the table keeps every column and the whole note. Any other width is
// counted in terminal columns, so the ellipsis takes one although it is several bytes in UTF-8.
struct FitCase {
    RoundFigures model;
    size_t width;
    bool colour;
    const char* text;
};

// The table at the widths of a wide window, an 80-column terminal, 60 and 40 columns,
// plain and in colour. The note is cut first, then the rule's name goes, which object,
// resource and level make up for; where what tells the rules apart no longer fits one
// line, each rule takes two, and neither its value with its unit, its threshold nor its
// state is ever cut. The level is shown where the rules differ by it.
TEST(RoundOutputsTest, TheTableKeepsEveryRowDistinguishableAtEveryWidth) {
    // The cuts follow from the widths. All columns before NOTE take 90, so at 120 the note gets
    // 30, ellipsis included. At 80 the RULE column goes, leaving 74 and a note of 6, "no iS…". At
    // 60 even 74 is too much, so rules are stacked: the second line of the lun rule uses 37 and
    // its note gets 23. At 40 just 3 would remain, and the note is dropped. Colour marks reached
    // rules bold red and those without a value yellow, closing at each line's end.
    const FitCase cases[] = {
        {levelledRules(), 0, false,
         "RULE            OBJECT            RESOURCE   LEVEL  VALUE         THRESHOLD  STATE       "
         " NOTE\n"
         "0__4_0          system            memory     0      87.0 %        10 %       reached     "
         " \n"
         "3_demo-web_0_0  service demo-web  cpu        0      5.89 %        1 %        reached     "
         " \n"
         "2_lun-a_7_0     lun lun-a         lun-first  0      no value      4000 kB/s  not reached "
         " no iSCSI statistics at /var/lib/zanto/iscsi/iscsitop.stats\n"
         "0__4_1          system            memory     1      87.0 %        10 %       pending 2/3 "
         " \n"
         "0__4_2          system            memory     2      87.0 %        90 %       not reached "
         " \n"
         "0__4_3          system            memory     3      87.0 %        90 %       not reached "
         " \n"
         "3_demo-web_5_0  service demo-web  disk-io    0      0.0764 MiB/s  1 MiB/s    not reached "
         " \n"},
        {levelledRules(), 120, false,
         "RULE            OBJECT            RESOURCE   LEVEL  VALUE         THRESHOLD  STATE       "
         " NOTE\n"
         "0__4_0          system            memory     0      87.0 %        10 %       reached     "
         " \n"
         "3_demo-web_0_0  service demo-web  cpu        0      5.89 %        1 %        reached     "
         " \n"
         "2_lun-a_7_0     lun lun-a         lun-first  0      no value      4000 kB/s  not reached "
         " no iSCSI statistics at /var/l\u2026\n"
         "0__4_1          system            memory     1      87.0 %        10 %       pending 2/3 "
         " \n"
         "0__4_2          system            memory     2      87.0 %        90 %       not reached "
         " \n"
         "0__4_3          system            memory     3      87.0 %        90 %       not reached "
         " \n"
         "3_demo-web_5_0  service demo-web  disk-io    0      0.0764 MiB/s  1 MiB/s    not reached "
         " \n"},
        {levelledRules(), 80, false,
         "OBJECT            RESOURCE   LEVEL  VALUE         THRESHOLD  STATE        NOTE\n"
         "system            memory     0      87.0 %        10 %       reached      \n"
         "service demo-web  cpu        0      5.89 %        1 %        reached      \n"
         "lun lun-a         lun-first  0      no value      4000 kB/s  not reached  no iS\u2026\n"
         "system            memory     1      87.0 %        10 %       pending 2/3  \n"
         "system            memory     2      87.0 %        90 %       not reached  \n"
         "system            memory     3      87.0 %        90 %       not reached  \n"
         "service demo-web  disk-io    0      0.0764 MiB/s  1 MiB/s    not reached  \n"},
        {levelledRules(), 60, false,
         "OBJECT  RESOURCE  LEVEL\n"
         "  VALUE / THRESHOLD  STATE  NOTE\n"
         "system  memory  level 0\n"
         "  87.0 % / 10 %  reached\n"
         "service demo-web  cpu  level 0\n"
         "  5.89 % / 1 %  reached\n"
         "lun lun-a  lun-first  level 0\n"
         "  no value / 4000 kB/s  not reached  no iSCSI statistics at\u2026\n"
         "system  memory  level 1\n"
         "  87.0 % / 10 %  pending 2/3\n"
         "system  memory  level 2\n"
         "  87.0 % / 90 %  not reached\n"
         "system  memory  level 3\n"
         "  87.0 % / 90 %  not reached\n"
         "service demo-web  disk-io  level 0\n"
         "  0.0764 MiB/s / 1 MiB/s  not reached\n"},
        {levelledRules(), 40, false,
         "OBJECT  RESOURCE  LEVEL\n"
         "  VALUE / THRESHOLD  STATE  NOTE\n"
         "system  memory  level 0\n"
         "  87.0 % / 10 %  reached\n"
         "service demo-web  cpu  level 0\n"
         "  5.89 % / 1 %  reached\n"
         "lun lun-a  lun-first  level 0\n"
         "  no value / 4000 kB/s  not reached\n"
         "system  memory  level 1\n"
         "  87.0 % / 10 %  pending 2/3\n"
         "system  memory  level 2\n"
         "  87.0 % / 90 %  not reached\n"
         "system  memory  level 3\n"
         "  87.0 % / 90 %  not reached\n"
         "service demo-web  disk-io  level 0\n"
         "  0.0764 MiB/s / 1 MiB/s  not reached\n"},
        {levelledRules(), 40, true,
         "OBJECT  RESOURCE  LEVEL\n"
         "  VALUE / THRESHOLD  STATE  NOTE\n"
         "\033[1;31msystem  memory  level 0\033[0m\n"
         "\033[1;31m  87.0 % / 10 %  reached\033[0m\n"
         "\033[1;31mservice demo-web  cpu  level 0\033[0m\n"
         "\033[1;31m  5.89 % / 1 %  reached\033[0m\n"
         "\033[33mlun lun-a  lun-first  level 0\033[0m\n"
         "\033[33m  no value / 4000 kB/s  not reached\033[0m\n"
         "system  memory  level 1\n"
         "  87.0 % / 10 %  pending 2/3\n"
         "system  memory  level 2\n"
         "  87.0 % / 90 %  not reached\n"
         "system  memory  level 3\n"
         "  87.0 % / 90 %  not reached\n"
         "service demo-web  disk-io  level 0\n"
         "  0.0764 MiB/s / 1 MiB/s  not reached\n"},
        {threeRules(), 80, false,
         "OBJECT            RESOURCE   VALUE     THRESHOLD  STATE        NOTE\n"
         "system            memory     91.5 %    90 %       reached      \n"
         "lun lun-a         lun-first  no value  4000 kB/s  not reached  no iSCSI statist\u2026\n"
         "service demo-web  disk-io    0 MiB/s   1 MiB/s    not reached  \n"},
        {threeRules(), 40, false,
         "OBJECT  RESOURCE\n"
         "  VALUE / THRESHOLD  STATE  NOTE\n"
         "system  memory\n"
         "  91.5 % / 90 %  reached\n"
         "lun lun-a  lun-first\n"
         "  no value / 4000 kB/s  not reached\n"
         "service demo-web  disk-io\n"
         "  0 MiB/s / 1 MiB/s  not reached\n"},
    };
    for (const FitCase& c : cases) {
        // Names the width and the colouring in a failure message, as the cases carry no label of
        // their own.
        SCOPED_TRACE(std::to_string(c.width) + (c.colour ? " in colour" : ""));
        zpe::monitor::View view;
        view.width = c.width;
        view.colour = c.colour;
        EXPECT_EQ(tableText(c.model, view), c.text);
    }

    // Whatever the width, no two rules read alike: the issue's "system memory 10 % reached"
    // beside "system memory 10 % not reached", with the level that tells them apart gone.
    for (size_t width = 40; width <= 140; ++width) {
        SCOPED_TRACE(width);
        zpe::monitor::View view;
        view.width = width;
        const std::string text = tableText(levelledRules(), view);
        std::vector<std::string> lines;
        // Splits the text into lines without their newlines. It relies on the last row ending in a
        // newline too, as it does in all the expected tables.
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        // A stacked table has two lines per rule, under a header of two.
        const bool stacked = lines.size() == 2 * (levelledRules().rules.size() + 1);
        // A set drops equal rows, so two rules that read alike leave it with fewer entries than
        // there are rules.
        std::set<std::string> rows;
        // Skips the header, of one line or two, and joins the two lines of a stacked rule, so that
        // rules are compared by everything they show.
        for (size_t i = stacked ? 2 : 1; i < lines.size(); i += stacked ? 2 : 1) {
            rows.insert(stacked ? lines[i] + "\n" + lines[i + 1] : lines[i]);
        }
        EXPECT_EQ(rows.size(), levelledRules().rules.size()) << text;
        // These texts must survive whole at every width: "pending 2/3" belongs to 0__4_1 alone and
        // "0.0764 MiB/s" to the last rule alone, so a cut in either cannot be hidden by another
        // row.
        EXPECT_NE(text.find("pending 2/3"), std::string::npos) << text;
        EXPECT_NE(text.find("not reached"), std::string::npos) << text;
        EXPECT_NE(text.find("0.0764 MiB/s"), std::string::npos) << text;
    }

    // An object too long for the terminal is cut, its value, threshold and state never.
    zpe::monitor::View narrow;
    narrow.width = 40;
    // The object alone is longer than 40 columns, so the table is stacked and its first line is
    // cut at the width, which takes the resource's name away with the object's tail. The second
    // line has its own 40 columns and stays whole. A single rule has no other to differ from by
    // level, so no level is shown.
    EXPECT_EQ(tableText(round({measured("1_/volume-long_5_0", 1, "/volume-" + std::string(60, 'v'),
                                        5, 80, 12.0, false)},
                              true),
                        narrow),
              "OBJECT  RESOURCE\n"
              "  VALUE / THRESHOLD  STATE  NOTE\n"
              "volume /volume-vvvvvvvvvvvvvvvvvvvvvvvv\u2026\n"
              "  12.0 % / 80 %  not reached\n");
}

}  // namespace
