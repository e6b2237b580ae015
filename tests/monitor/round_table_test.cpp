// The monitor's table of a round: one round of three rules, printed at the widths of a
// wide window, an 80-column terminal, 60 and 40 columns, plain and in colour.

#include "round_table.h"

#include <gtest/gtest.h>
#include <zantoperfevent/ValueGetter.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "objects.h"

namespace {

using namespace zpe::cli;
using namespace ZANTO_PERF_EVENT;

RuleOutcome outcome(const std::string& name, ObjectKind kind, const std::string& object,
                    int resource, int threshold, std::optional<double> value, bool reached) {
    RuleOutcome rule;
    rule.rule = name;
    rule.type = static_cast<int>(kind);
    rule.kind = &kindInfo(kind);
    rule.object = object;
    rule.resource = resource;
    rule.threshold = threshold;
    rule.maxRetry = 3;
    rule.measured = true;
    rule.measurement.value = value;
    rule.reached = reached;
    if (!value) {
        rule.measurement.reason = {NoValueCause::NoIscsiStatistics,
                                   "no iSCSI statistics at /var/lib/zanto/iscsi/iscsitop.stats"};
    }
    return rule;
}

// In the file's order: not reached, no value, reached.
RoundReport threeRules() {
    RoundReport report;
    report.rules = {
        outcome("3_demo-web_5_0", ObjectKind::Service, "demo-web", ZANTOPERFEVENT_RESOURCE_DISK_IO,
                1, 0.0, false),
        outcome("2_lun-a_7_0", ObjectKind::Lun, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR,
                4000, std::nullopt, false),
        outcome("0__4_0", ObjectKind::System, "", ZANTOPERFEVENT_RESOURCE_MEMORY, 90, 91.5, true),
    };
    return report;
}

std::string printed(const RoundReport& report, const TableView& view) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    printRoundTable(out, report, view);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

struct Case {
    size_t width;
    bool colour;
    const char* text;
};

TEST(RoundTableTest, ReachedFirstStateAndObjectWholeAtEveryWidth) {
    const Case cases[] = {
        {0, false,
         "RULE            OBJECT            RESOURCE   VALUE     UNIT   THRESHOLD  STATE        "
         "NOTE\n"
         "0__4_0          system            memory     91.5      %      90         reached      "
         "\n"
         "2_lun-a_7_0     lun lun-a         lun-first  no value  kB/s   4000       not reached  "
         "no iSCSI statistics at /var/lib/zanto/iscsi/iscsitop.stats\n"
         "3_demo-web_5_0  service demo-web  disk-io    0         MiB/s  1          not reached  "
         "\n"},
        // The note is cut first, then the rule's name goes, which object, resource and level
        // make up for, and the note gets the room back.
        {80, false,
         "OBJECT            RESOURCE   VALUE     UNIT   THRESHOLD  STATE        NOTE\n"
         "system            memory     91.5      %      90         reached      \n"
         "lun lun-a         lun-first  no value  kB/s   4000       not reached  no iSCSI \u2026\n"
         "service demo-web  disk-io    0         MiB/s  1          not reached  \n"},
        {60, false,
         "OBJECT            RESOURCE   VALUE     STATE        NOTE\n"
         "system            memory     91.5      reached      \n"
         "lun lun-a         lun-first  no value  not reached  no iSCS\u2026\n"
         "service demo-web  disk-io    0         not reached  \n"},
        // At last only what names the object and its state: neither is ever cut.
        {40, false,
         "OBJECT            VALUE     STATE\n"
         "system            91.5      reached\n"
         "lun lun-a         no value  not reached\n"
         "service demo-web  0         not reached\n"},
        {40, true,
         "OBJECT            VALUE     STATE\n"
         "\033[1;31msystem            91.5      reached\033[0m\n"
         "\033[33mlun lun-a         no value  not reached\033[0m\n"
         "service demo-web  0         not reached\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + (c.colour ? " in colour" : ""));
        TableView view;
        view.width = c.width;
        view.colour = c.colour;
        EXPECT_EQ(printed(threeRules(), view), c.text);
    }
}

// An object too long for the terminal is cut, once every other column but its value and
// its state has gone.
TEST(RoundTableTest, CutsALongObjectOnlyAsALastResort) {
    RoundReport report;
    report.rules = {outcome("1_/volume-long_5_0", ObjectKind::Volume,
                            "/volume-" + std::string(60, 'v'), ZANTOPERFEVENT_RESOURCE_DISK_IO, 80,
                            12.0, false)};
    TableView view;
    view.width = 40;
    EXPECT_EQ(printed(report, view),
              "OBJECT                VALUE  STATE\n"
              "volume /volume-vvvv\u2026  12     not reached\n");
}

}  // namespace
