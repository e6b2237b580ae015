// Rules moved between appliances: rules export --format ini|json and rules import, end to end
// on the rule file of the private root, and an import whose last change fails taken back
// whole.

#include "rule_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "support/RunTool.h"

namespace {

using zpe::test::parseJson;
using zpe::test::readFile;
using zpe::test::runTool;
using zpe::test::writeFile;

// Moves rules out of the store and back in through files, and checks that an import is applied
// whole or not at all. Most tests run the tool as a process and compare the rule file or the JSON
// list before and after. The last test calls the rules command inside the test process, counts the
// section writes of a clean import and then makes a late one fail. Each test starts without a rule
// file.
constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";
constexpr const char* kImportFile = "/tmp/rules-import";

class RuleTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        unlink(kRuleFile);
    }

    // For steps that must succeed. A failure is recorded and ends this helper, not the test that
    // called it.
    static void run(const std::vector<std::string>& args) {
        const auto result = runTool(args);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Three kinds of object. The second rule gives its optional fields values other than the
    // defaults, such as 5 for max-retry instead of 3, so an export that dropped one would come
    // back different.
    static void addSampleRules() {
        run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
        run({"rules",   "add",        "--type",      "service",     "--service",
             "web",     "--resource", "memory",      "--threshold", "512",
             "--level", "2",          "--max-retry", "5",           "--min-check",
             "30",      "--enable",   "no",          "--hash",      "web memory, level 2"});
        run({"rules", "add", "--type", "volume", "--service", "/volume1", "--resource", "any",
             "--threshold", "80"});
    }

    // Returns the text unparsed, so that comparing two lists covers the order of the rules and
    // each printed field.
    static std::string listJson() {
        const auto result = runTool({"rules", "list", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

TEST_F(RuleTransferTest, AnExportImportsAsTheSameRules) {
    addSampleRules();
    const std::string before = listJson();
    for (const char* format : {"ini", "json"}) {
        SCOPED_TRACE(format);
        const auto exported = runTool({"rules", "export", "--format", format});
        ASSERT_EQ(exported.status, 0) << exported.err;
        writeFile(kImportFile, exported.out);
        // Without this the three rules would still be stored and the import would report them as
        // unchanged instead of added.
        unlink(kRuleFile);
        const auto imported = runTool({"rules", "import", kImportFile});
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(imported.out,
                  std::string("imported ") + kImportFile + ": 3 added, 0 replaced, 0 unchanged\n");
        // In the second pass the JSON export is made from the rules that the INI import restored,
        // so this also builds on the first pass.
        EXPECT_EQ(listJson(), before);
        // The rule file itself is an INI export; a second import changes nothing.
        const auto again = runTool({"rules", "import", kImportFile, "--json"});
        ASSERT_EQ(again.status, 0) << again.err;
        Json::Value result;
        ASSERT_TRUE(parseJson(again.out, result)) << again.out;
        EXPECT_EQ(result["unchanged"].size(), 3u);
        EXPECT_EQ(result["added"].size(), 0u);
    }
}

TEST_F(RuleTransferTest, AddsOnlyUnlessToldToReplace) {
    // The stored cpu rule has threshold 90 and the import says 70, which is the conflict; the
    // import's other rule is new.
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    const std::string stored = readFile(kRuleFile);
    // The second rule uses numbers for its type and resource, 0 and 4, and gets the name 0__4_0.
    writeFile(kImportFile, R"([
        {"type": "system", "resource": "cpu", "threshold": 70},
        {"type": 0, "resource_number": 4, "threshold": 95, "enable": false}
    ])");
    const auto refused = runTool({"rules", "import", kImportFile});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("these rules exist already with other fields: 0__0_0; --replace "
                               "replaces them; nothing was imported"),
              std::string::npos)
        << refused.err;
    // The new memory rule was not added either, although it had no conflict of its own.
    EXPECT_EQ(readFile(kRuleFile), stored);

    const auto replaced = runTool({"rules", "import", kImportFile, "--replace", "--json"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(replaced.out, result)) << replaced.out;
    EXPECT_EQ(result["replaced"][0].asString(), "0__0_0");
    EXPECT_EQ(result["added"][0].asString(), "0__4_0");
    Json::Value list;
    ASSERT_TRUE(parseJson(listJson(), list));
    ASSERT_EQ(list.size(), 2u);
    // The imported 70 has taken the place of 90.
    EXPECT_EQ(list[0]["threshold"].asInt(), 70);
    // A field that the import leaves out gets what 'rules add' gives it.
    EXPECT_EQ(list[0]["max_retry"].asInt(), 3);
    EXPECT_FALSE(list[1]["enable"].asBool());
}

// One faulty import file with the message that must name its fault.
struct BadImport {
    const char* what;
    std::string file;
    const char* message;  // part of standard error
};

// A file with anything wrong imports nothing.
TEST_F(RuleTransferTest, RefusesAFaultAnywhereAndImportsNothing) {
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    const std::string stored = readFile(kRuleFile);
    // A valid rule that stands before the bad one in several cases, so an import that wrote as it
    // read would already have changed the store.
    const std::string good = R"({"type": "system", "resource": "load1", "threshold": 4})";
    const BadImport imports[] = {
        {"a negative threshold",
         "[" + good + R"(, {"type": "system", "resource": "load5", "threshold": -5}])",
         "rule 0__2_0: threshold: not negative (every value would reach the rule), not -5"},
        {"a resource that the kind does not measure",
         "[" + good + R"(, {"type": "lun", "object": "a", "resource": "cpu", "threshold": 1}])",
         "rule 2_a_0_0: resource cpu is not measured for kind lun"},
        {"a rule given twice", "[" + good + ", " + good + "]", "rule 0__1_0 is given twice"},
        {"a threshold that is no whole number",
         R"([{"type": "system", "resource": "cpu", "threshold": 1.5}])",
         "rule 1 of the file: \"threshold\" is not a whole number"},
        {"a text with a line break",
         R"([{"type": "system", "resource": "cpu", "threshold": 1, "hash": "a\nb"}])",
         "rule 0__0_0: hash: control characters are not allowed"},
        {"no array", good, "the JSON document is not an array of rules"},
        {"an INI file that the store reads otherwise",
         "[0__1_0]\n\tname=0__1_0\n\tservice=\n\ttype=0\n\tresource=1\n\tlevel=0\n"
         "\tthreshold=1.5\n\tmax_retry=3\n\tmin_check=10\n\tenable=1\n\thash=\n",
         "/tmp/rules-import:7: [0__1_0] threshold=1.5 is not a whole number"},
    };
    for (const BadImport& bad : imports) {
        SCOPED_TRACE(bad.what);
        writeFile(kImportFile, bad.file);
        // With --replace, the cases that name the stored cpu rule cannot be refused merely because
        // it exists.
        const auto result = runTool({"rules", "import", kImportFile, "--replace"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("nothing was imported"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // Checked after each file, so a write is blamed on the case that made it.
        EXPECT_EQ(readFile(kRuleFile), stored);
    }
    const auto missing = runTool({"rules", "import", "/tmp/no-such-file"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read /tmp/no-such-file"), std::string::npos);
}

// The store cannot change several rules in one step, so an import whose last change fails
// takes back the ones before it: the replaced rule is set back, the added one deleted.
TEST_F(RuleTransferTest, TakesBackWhatWasDoneWhenAChangeFails) {
    // One replacement and two additions; the load5 rule 0__2_0 comes last.
    writeFile(kImportFile, R"([
        {"type": "system", "resource": "cpu", "threshold": 70},
        {"type": "system", "resource": "load1", "threshold": 4},
        {"type": "system", "resource": "load5", "threshold": 3}
    ])");
    // Runs the command in this process, where the calls are counted and made to fail, and returns
    // the error text, empty on success.
    const auto importOnce = []() {
        zpe::cli::Context ctx;
        ctx.out = std::tmpfile();
        std::string failure;
        try {
            zpe::cli::runRules(ctx, {"import", kImportFile, "--replace"});
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Reached on both paths, because the exception is caught above.
        std::fclose(ctx.out);
        return failure;
    };
    // A clean import first, to count the core library's section writes that it makes.
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    // Clears the count so that it covers the import alone.
    ZPlatFaultReset();
    ASSERT_EQ(importOnce(), "");
    const int writes = ZPlatCallCount("ZTLIBCFileAddSection");
    // More section writes than the three rules, so the position of the last one is measured
    // instead of assumed.
    ASSERT_GT(writes, 3);

    // Back to the same starting state, so that the second import makes the same sequence of writes
    // as the counted one.
    unlink(kRuleFile);
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    ZPlatFaultReset();
    ZPlatFaultSet("ZTLIBCFileAddSection", writes - 1, 1);  // the last rule's add
    const std::string failure = importOnce();
    // Disarmed before the store is used again, here and in later tests.
    ZPlatFaultReset();
    // The failing change is the third rule, so two changes were already in the store and had to be
    // undone.
    EXPECT_NE(failure.find("cannot add the rule 0__2_0"), std::string::npos) << failure;
    EXPECT_NE(failure.find("nothing was imported"), std::string::npos) << failure;
    Json::Value list;
    ASSERT_TRUE(parseJson(listJson(), list));
    // One rule left means that the load1 rule, added before the failure, was deleted again.
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["rule"].asString(), "0__0_0");
    // The replacement with 70 was undone as well.
    EXPECT_EQ(list[0]["threshold"].asInt(), 90);
}

}  // namespace
