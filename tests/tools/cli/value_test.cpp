// zantoperfevent value, end to end in the private root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/FakeResourceMonitor.h"
#include "support/RunTool.h"

namespace {

using zpe::test::parseJson;
using zpe::test::runTool;
using zpe::test::writeFile;

// Runs the value command for several kinds of object and checks its two output forms, plain text
// and --json, against each other or against known input. Where a measurement needs a source, the
// test first writes the file or starts a fake service, then runs the tool. Exit status separates
// the outcomes: 0 for a measured value, 1 for a null value with a reason, 2 for bad usage. Files
// written by one test can still be there in the next, so a test that needs a file absent removes
// it itself.
TEST(ValueCommandTest, PrintsAMeasurementAsTextAndJson) {
    const auto text = runTool({"value", "internal", "root"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The private root's "/" is an overlay that may report next to nothing used.
    const double used = std::stod(text.out);
    // stod stops at the first character that is not part of the number, so the unit needs its own
    // check. The last three characters are the space, the percent sign and the line end.
    EXPECT_EQ(text.out.substr(text.out.size() - 3), " %\n") << text.out;
    EXPECT_GE(used, 0.0);
    EXPECT_LE(used, 100.0);

    const auto json = runTool({"value", "4", "9", "--json"});  // kind and resource by number
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(json.out, result)) << json.out;
    EXPECT_EQ(result["kind"].asString(), "internal");
    EXPECT_EQ(result["resource"].asString(), "tmp");
    EXPECT_EQ(result["resource_number"].asInt(), 9);
    EXPECT_EQ(result["unit"].asString(), "%");
    // JsonCpp turns null into 0.0, which would pass the range checks below, so the value must
    // first be shown to be a number.
    ASSERT_TRUE(result["value"].isDouble());
    EXPECT_GE(result["value"].asDouble(), 0.0);
    EXPECT_LE(result["value"].asDouble(), 100.0);
}

TEST(ValueCommandTest, PrintsTheCrashDumpDigest) {
    mkdir("/var/crash", 0755);
    writeFile("/var/crash/@daemon.core", "core");
    const auto text = runTool({"value", "internal", "crash-dump"});
    ASSERT_EQ(text.status, 0) << text.err;
    // regex_match must cover the whole output, so an extra line or a longer digest fails. One file
    // in the directory gives the value 1.
    EXPECT_TRUE(std::regex_match(text.out, std::regex("1 [0-9a-f]{32}\n"))) << text.out;

    const auto json = runTool({"value", "internal", "crash-dump", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(json.out, result)) << json.out;
    EXPECT_EQ(result["value"].asDouble(), 1.0);
    // The plain output is "1 " and then the digest, so the 32 characters from index 2 are the
    // digest alone. Both runs see the same unchanged file and must agree on it.
    EXPECT_EQ(result["digest"].asString(), text.out.substr(2, 32));
}

TEST(ValueCommandTest, MeasuresALunByNameInItsUnit) {
    mkdir("/var/lib/zanto", 0755);
    mkdir("/var/lib/zanto/iscsi", 0755);
    // The fields are separated by tabs and the four numbers all differ, so reading the wrong
    // column shows up. lun-first takes 750000 and prints 750 kB/s; resource 6 takes 300 and gives
    // 0.3 ms, both divided by 1000.
    writeFile("/var/lib/zanto/iscsi/iscsitop.stats",
              "lun-a\tiqn.2026-01.zanto:target-a\t250000\t750000\t300\t120\n");
    const auto first = runTool({"value", "lun", "lun-a", "lun-first"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "750 kB/s\n");
    const auto second = runTool({"value", "lun", "lun-a", "6", "--json"});
    EXPECT_EQ(second.status, 0) << second.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(second.out, result)) << second.out;
    EXPECT_DOUBLE_EQ(result["value"].asDouble(), 0.3);
    EXPECT_EQ(result["unit"].asString(), "ms");
    EXPECT_EQ(result["object"].asString(), "lun-a");
    // The time is UTC with milliseconds: [0-9:]{8} stands for hh:mm:ss, followed by a point, three
    // digits and Z.
    EXPECT_TRUE(
        std::regex_match(result["measured_at"].asString(),
                         std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}\\.[0-9]{3}Z")))
        << result["measured_at"];
}

// Without the resource-monitoring daemon the volume getter prints its complaint on the
// process's standard output, with no line end: it must never run into the tool's output,
// and with --verbose it is shown on standard error on a line of its own.
TEST(ValueCommandTest, KeepsLibraryTextOutOfItsOutput) {
    const auto quiet = runTool({"value", "volume", "/", "disk-io", "--json"});
    EXPECT_EQ(quiet.status, 1);
    Json::Value value;
    // Parsing the whole of standard output is the check that no library text got mixed into the
    // JSON.
    ASSERT_TRUE(parseJson(quiet.out, value)) << quiet.out;
    EXPECT_TRUE(value["value"].isNull());
    EXPECT_EQ(quiet.err.find("Transmitor"), std::string::npos) << quiet.err;

    const auto verbose = runTool({"--verbose", "value", "volume", "/", "disk-io", "--json"});
    EXPECT_EQ(verbose.status, 1);
    ASSERT_TRUE(parseJson(verbose.out, value)) << verbose.out;
    // The leading line end requires that earlier text on standard error was finished before this
    // line began. "Transmitor" is spelt as the library prints it and must stay so for both
    // searches to mean anything.
    EXPECT_NE(verbose.err.find("\nzantoperfevent: library output: Transmitor get data fail.\n"),
              std::string::npos)
        << verbose.err;
}

// "no value" says why, from the cause found: one row per cause, each with its text and
// exit status 1.
TEST(ValueCommandTest, SaysWhyThereIsNoValue) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    mkdir("/usr/zanto/etc/zantoservice.d", 0755);
    writeFile("/usr/zanto/etc/zantoservice.d/groupless.cfg", "displayname=Groupless\n");
    // Two control groups are configured but never created, which sets this service apart from
    // groupless, which names none.
    writeFile("/usr/zanto/etc/zantoservice.d/stopped.cfg",
              "displayname=Stopped\ncgroup=zpe-test-stopped\ncgroup=zpe-test-stopped/worker\n");
    // A row gives the arguments after "value" and the surroundings they run in. The last two
    // members default to null, so a row that leaves them out runs with no service and no
    // statistics file.
    struct Case {
        std::vector<std::string> args;
        const char* reason;
        const char* text;                       // part of reason_text, and of the plain output
        const char* reply = nullptr;            // the fake service's reply; none: no service
        const char* iscsiStatistics = nullptr;  // the file's text; none: no file
    };
    // Each row fails at a different point. In the memory row, for example, the service answers
    // with success, but Memory is a string instead of an array, so Memory[0] real_usage cannot be
    // found.
    const Case cases[] = {
        {{"system", "load1"},
         "service_down",
         "the resource-monitoring service does not answer at /run/zanto/resource_monitor.sock "
         "(start it with 'systemctl start zanto-resmond'"},
        {{"system", "memory"},
         "figure_missing",
         "the resource-monitoring service's reply lacked Memory[0] real_usage",
         R"({"success":true,"data":{"Memory":"unknown"}})"},
        // A volume measures the same whatever the resource: "any", as its help says.
        {{"volume", "/volume-none", "any"},
         "no_block_device",
         "volume /volume-none is not mounted from a block device",
         R"({"success":true,"data":{"SpaceIO":[]}})"},
        {{"lun", "lun-a", "lun-first"},
         "no_iscsi_statistics",
         "no iSCSI statistics at /var/lib/zanto/iscsi/iscsitop.stats"},
        {{"lun", "lun-b", "lun-second"},
         "unknown_lun",
         "the iSCSI statistics at /var/lib/zanto/iscsi/iscsitop.stats have no LUN named lun-b",
         nullptr,
         "lun-a\tiqn.2026-01.zanto:target-a\t1\t2\t3\t4\n"},
        {{"service", "nosuch", "memory"},
         "unknown_service",
         "service nosuch is unknown to the service configuration"},
        {{"service", "groupless", "cpu"},
         "no_control_group",
         "the configuration of service groupless names no control group"},
        // Its getter would read the groups that do not exist as empty ones: 0 MiB.
        {{"service", "stopped", "memory"},
         "control_group_missing",
         "the control groups of service stopped (zpe-test-stopped, zpe-test-stopped/worker) do "
         "not exist under /sys/fs/cgroup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Declared inside the loop so that the fake service lasts for both runs of its row and is
        // gone before the next one, which may need the service to be down.
        std::unique_ptr<zpe::test::FakeResourceMonitor> service;
        if (c.reply != nullptr) {
            service = zpe::test::FakeResourceMonitor::replying(c.reply);
        }
        // Clears what an earlier row or test left behind; otherwise the no_iscsi_statistics row
        // would find a file. Failure when there is none is harmless.
        unlink("/var/lib/zanto/iscsi/iscsitop.stats");
        if (c.iscsiStatistics != nullptr) {
            mkdir("/var/lib/zanto", 0755);
            mkdir("/var/lib/zanto/iscsi", 0755);
            writeFile("/var/lib/zanto/iscsi/iscsitop.stats", c.iscsiStatistics);
        }
        std::vector<std::string> args = {"value"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto text = runTool(args);
        EXPECT_EQ(text.status, 1);
        // rfind with position 0 tests for a prefix, so a row's text may stop early, as the
        // service_down one does before its closing bracket.
        EXPECT_EQ(text.out.rfind(std::string("no value: ") + c.text, 0), 0u) << text.out;
        args.push_back("--json");
        const auto json = runTool(args);
        EXPECT_EQ(json.status, 1);
        Json::Value result;
        // An ASSERT here ends the whole test, leaving later rows unrun, whereas the EXPECT checks
        // let the loop go on.
        ASSERT_TRUE(parseJson(json.out, result)) << json.out;
        EXPECT_TRUE(result["value"].isNull());
        EXPECT_EQ(result["reason"].asString(), c.reason);
        EXPECT_NE(result["reason_text"].asString().find(c.text), std::string::npos)
            << result["reason_text"];
    }
}

// Unlike the rows above, args here is the complete command line, "value" included, because some
// rows put an argument or option in an unusual place or leave everything else out. message need
// only appear somewhere in standard error.
struct BadCall {
    std::vector<std::string> args;
    const char* message;
};

TEST(ValueCommandTest, RefusesBadUsage) {
    // Neighbouring rows tell similar mistakes apart. "system a cpu b" has one word more than NAME
    // and RESOURCE allow, so b is unexpected; "system cpu extra" would fit that form, but system
    // takes no NAME. Likewise cpus is no resource at all, while disk-io is one that system does
    // not measure.
    const BadCall calls[] = {
        {{"value"}, "missing argument: expected KIND [NAME] RESOURCE"},
        {{"value", "system"}, "missing argument"},
        {{"value", "system", "a", "cpu", "b"}, "unexpected argument 'b'"},
        {{"value", "system", "cpu", "extra"},
         "too many arguments: kind system takes no NAME, only RESOURCE"},
        {{"value", "system", "any"}, "RESOURCE: unknown resource 'any'"},
        {{"value", "disk", "cpu"}, "KIND: unknown kind of object 'disk'"},
        {{"value", "system", "cpus"}, "RESOURCE: unknown resource 'cpus'"},
        {{"value", "system", "11"}, "RESOURCE: unknown resource '11'"},
        {{"value", "system", "disk-io"}, "resource disk-io is not measured for kind system"},
        {{"value", "internal", "cpu"}, "resource cpu is not measured for kind internal"},
        {{"value", "service", "memory"}, "kind service needs the object's name"},
        {{"value", "lun", "lun-a", "memory"}, "resource memory is not measured for kind lun"},
        {{"value", "system", "cpu", "--json=yes"}, "option --json takes no value"},
    };
    for (const BadCall& call : calls) {
        SCOPED_TRACE(call.message);
        const auto result = runTool(call.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(call.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Try 'zantoperfevent value --help'."), std::string::npos)
            << result.err;
        // A refused call leaves standard output empty, even when --json was asked for.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
