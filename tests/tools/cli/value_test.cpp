// zantoperfevent value, end to end in the private root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tools/cli/RunTool.h"

namespace {

using zpe::test::parseJson;
using zpe::test::runTool;
using zpe::test::writeFile;

TEST(ValueCommandTest, PrintsAMeasurementAsTextAndJson) {
    const auto text = runTool({"value", "internal", "root"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The private root's "/" is an overlay that may report next to nothing used.
    const double used = std::stod(text.out);
    EXPECT_GE(used, 0.0);
    EXPECT_LE(used, 100.0);

    const auto json = runTool({"value", "4", "9", "--json"});  // kind and resource by number
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(json.out, result)) << json.out;
    EXPECT_EQ(result["kind"].asString(), "internal");
    EXPECT_EQ(result["resource"].asString(), "tmp");
    EXPECT_EQ(result["resource_number"].asInt(), 9);
    ASSERT_TRUE(result["value"].isDouble());
    EXPECT_GE(result["value"].asDouble(), 0.0);
    EXPECT_LE(result["value"].asDouble(), 100.0);
}

TEST(ValueCommandTest, PrintsTheCrashDumpDigest) {
    mkdir("/var/crash", 0755);
    writeFile("/var/crash/@daemon.core", "core");
    const auto text = runTool({"value", "internal", "crash-dump"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_match(text.out, std::regex("1 [0-9a-f]{32}\n"))) << text.out;

    const auto json = runTool({"value", "internal", "crash-dump", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(json.out, result)) << json.out;
    EXPECT_EQ(result["value"].asDouble(), 1.0);
    EXPECT_EQ(result["digest"].asString(), text.out.substr(2, 32));
}

TEST(ValueCommandTest, MeasuresALunByName) {
    mkdir("/var/lib/zanto", 0755);
    mkdir("/var/lib/zanto/iscsi", 0755);
    writeFile("/var/lib/zanto/iscsi/iscsitop.stats",
              "lun-a\tiqn.2026-01.zanto:target-a\t250000\t750000\t300\t120\n");
    const auto first = runTool({"value", "lun", "lun-a", "lun-first"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "750\n");
    const auto second = runTool({"value", "lun", "lun-a", "6"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "0.3\n");

    const auto missing = runTool({"value", "lun", "lun-b", "lun-first"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "no value\n");
    const auto missingJson = runTool({"value", "lun", "lun-b", "lun-first", "--json"});
    EXPECT_EQ(missingJson.status, 1);
    Json::Value result;
    ASSERT_TRUE(parseJson(missingJson.out, result)) << missingJson.out;
    EXPECT_TRUE(result["value"].isNull());
}

// Without the resource-monitoring daemon the volume getter writes its complaint to the
// process's standard output; the tool's own output must stay one JSON document.
TEST(ValueCommandTest, KeepsLibraryTextOutOfItsOutput) {
    const auto result = runTool({"value", "volume", "/", "disk-io", "--json"});
    EXPECT_EQ(result.status, 1);
    Json::Value value;
    ASSERT_TRUE(parseJson(result.out, value)) << result.out;
    EXPECT_TRUE(value["value"].isNull());
    EXPECT_NE(result.err.find("Transmitor get data fail."), std::string::npos) << result.err;
}

TEST(ValueCommandTest, FailsForAServiceWithoutControlGroups) {
    // A measurement of nothing would read as 0.0.
    const auto result = runTool({"value", "service", "nosuch", "memory"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("service 'nosuch' has no control group"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
}

struct BadCall {
    std::vector<std::string> args;
    const char* message;
};

TEST(ValueCommandTest, RefusesBadUsage) {
    const BadCall calls[] = {
        {{"value"}, "missing argument: expected KIND [NAME] RESOURCE"},
        {{"value", "system"}, "missing argument"},
        {{"value", "system", "a", "cpu", "b"}, "unexpected argument 'b'"},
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
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
