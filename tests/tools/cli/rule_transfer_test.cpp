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

// Drives rule transfers through one rule file and one import file, and judges each run by its exit
// status, its messages and the rules left in the store. SetUp removes the rule file, so a test
// starts without rules; the import file outlives a test, and each test writes it before an import
// reads it. Where an import must change nothing, a copy of the rule file's bytes taken beforehand
// is compared, or the file's absence is checked. The last test calls runRules directly, so that
// faults set in the test process reach the import.
constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";
constexpr const char* kImportFile = "/tmp/rules-import";

// Runs `rules import -` with `input` on its standard input.
zpe::test::ToolResult importFromStandardInput(const std::string& input) {
    // The input goes through a file and a shell redirection, so quotes and line breaks in it need
    // no escaping on the shell's command line.
    writeFile("/tmp/rules-stdin", input);
    return zpe::test::runProgram(
        "/bin/sh", {"-c", std::string(ZPE_CLI_PATH) + " rules import - </tmp/rules-stdin"});
}

Json::Value parseJsonText(const std::string& text) {
    Json::Value value;
    // EXPECT and not ASSERT, because an ASSERT macro can stand only in a function that returns
    // void. After a failed parse the caller gets whatever value is there, and the test is already
    // marked as failed.
    EXPECT_TRUE(parseJson(text, value)) << text;
    return value;
}

// Gives each test the store's folder and no rule file. The helpers are static and reach the store
// through the tool, so the rules they leave are written the way a user's commands write them.
class RuleTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The results of mkdir and unlink are ignored on purpose: from the second test on the
        // folders exist, and the rule file may be absent.
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        unlink(kRuleFile);
    }

    // The ASSERT leaves this helper and not the test that called it. A failed setup command is
    // reported, but the test runs on with the rules it has.
    static void run(const std::vector<std::string>& args) {
        const auto result = runTool(args);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    static void addSampleRules() {
        run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
        // The first rule relies on the defaults, while this one gives level, max-retry, min-check,
        // enable and hash explicitly, with spaces and a comma in the hash. An export that dropped
        // one of these fields would show up as a difference after the import.
        run({"rules",   "add",        "--type",      "service",     "--service",
             "web",     "--resource", "memory",      "--threshold", "512",
             "--level", "2",          "--max-retry", "5",           "--min-check",
             "30",      "--enable",   "no",          "--hash",      "web memory, level 2"});
        run({"rules", "add", "--type", "volume", "--service", "/volume1", "--resource", "any",
             "--threshold", "80"});
    }

    // Returns the listing as raw text, so comparing two of them also compares the order of the
    // rules and not just their fields.
    static std::string listJson() {
        const auto result = runTool({"rules", "list", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

TEST_F(RuleTransferTest, AnExportImportsAsTheSameRules) {
    addSampleRules();
    // Taken once, before the loop. The second pass exports what the first pass imported, so the
    // JSON round starts from rules that have already been through INI and must still give this
    // same listing.
    const std::string before = listJson();
    for (const char* format : {"ini", "json"}) {
        SCOPED_TRACE(format);
        const auto exported = runTool({"rules", "export", "--format", format});
        ASSERT_EQ(exported.status, 0) << exported.err;
        writeFile(kImportFile, exported.out);
        // Without this the three rules would still be stored and the import would report them as
        // unchanged, which proves nothing about the file's content.
        unlink(kRuleFile);
        const auto imported = runTool({"rules", "import", kImportFile});
        ASSERT_EQ(imported.status, 0) << imported.err;
        // The import is told no format and the file name has no extension, so the same call has to
        // accept the INI text and the JSON text alike.
        EXPECT_EQ(imported.out,
                  std::string("imported ") + kImportFile + ": 3 added, 0 replaced, 0 unchanged\n");
        EXPECT_EQ(listJson(), before);
        // The rule file itself is an INI export; a second import changes nothing.
        const auto again = runTool({"rules", "import", kImportFile, "--json"});
        ASSERT_EQ(again.status, 0) << again.err;
        Json::Value result;
        ASSERT_TRUE(parseJson(again.out, result)) << again.out;
        EXPECT_EQ(result["unchanged"].size(), 3u);
        EXPECT_EQ(result["added"].size(), 0u);
        // And from standard input, as from a pipe.
        unlink(kRuleFile);
        // The rule file was removed again just before, so the piped text alone must bring back all
        // three rules.
        const auto piped = importFromStandardInput(exported.out);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, "imported standard input: 3 added, 0 replaced, 0 unchanged\n");
        EXPECT_EQ(listJson(), before);
    }
}

// A JSON rule may name its kind by "kind" alone, as the listings print it beside "type".
TEST_F(RuleTransferTest, TakesTheKindByNameAsTheListingsPrintIt) {
    // Three ways to name the kind and the resource: by words with an empty object, by words with
    // an object, and by words beside the matching numbers. Level is left out in each.
    writeFile(kImportFile, R"([
        {"kind": "system", "object": "", "resource": "memory", "threshold": 90},
        {"kind": "service", "object": "web", "resource": "cpu", "threshold": 50},
        {"kind": "internal", "type": 4, "resource": "root", "resource_number": 8, "threshold": 80}
    ])");
    const auto imported = runTool({"rules", "import", kImportFile, "--json"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(imported.out, result)) << imported.out;
    // A rule's name is type, object, resource number and level joined by underscores. Kind service
    // is type 3 and cpu is 0, so the second rule is 3_web_0_0; internal is type 4 and root is 8,
    // with no object, hence 4__8_0.
    EXPECT_EQ(result["added"], parseJsonText(R"(["0__4_0", "3_web_0_0", "4__8_0"])"));
}

// A dry run says what an import would add, change (each field, from and to) and leave, and
// changes nothing; it fails where the import would.
TEST_F(RuleTransferTest, ADryRunSaysWhatWouldChangeAndChangesNothing) {
    // Two stored rules against three in the file give one of each outcome: cpu differs (90 against
    // 95), memory is the same, and load1 is not stored yet.
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    run({"rules", "add", "--type", "system", "--resource", "memory", "--threshold", "80"});
    const std::string stored = readFile(kRuleFile);
    writeFile(kImportFile, R"([
        {"type": "system", "resource": "cpu", "threshold": 95, "enable": false, "hash": "night"},
        {"type": "system", "resource": "memory", "threshold": 80},
        {"type": "system", "resource": "load1", "threshold": 4}
    ])");
    // A format string for snprintf below: its single %s takes the mark that follows the changed
    // rule. The two spaces after "hash" are the separator and the empty old value.
    const std::string plan =
        "would change  0__0_0: threshold 90 -> 95, enable yes -> no, hash  -> night%s\n"
        "would leave   0__4_0 as it is\n"
        "would add     0__1_0\n"
        "dry run of /tmp/rules-import: 1 to add, 1 to replace, 1 unchanged; nothing was "
        "changed\n";
    // Without --replace the real import would refuse the changed rule, so the dry run exits 1, yet
    // it still prints the whole plan with the mark on that rule.
    const struct {
        std::vector<std::string> options;
        int status;
        const char* mark;  // of the changed rule
    } runs[] = {{{"--replace"}, 0, ""}, {{}, 1, " (only with --replace)"}};
    for (const auto& r : runs) {
        std::vector<std::string> args = {"rules", "import", kImportFile, "--dry-run"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto dry = runTool(args);
        EXPECT_EQ(dry.status, r.status) << dry.err;
        char expected[512];
        // The filled plan is well below the buffer's 512 bytes. A longer plan would be cut by
        // snprintf and then fail the comparison.
        std::snprintf(expected, sizeof(expected), plan.c_str(), r.mark);
        EXPECT_EQ(dry.out, expected);
        EXPECT_EQ(readFile(kRuleFile), stored);
    }
    const auto json = runTool({"rules", "import", kImportFile, "--dry-run", "--replace", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(json.out, result)) << json.out;
    // From and to are texts even for the threshold and the switch, in the same words as the plain
    // plan: "90" and "yes", not 90 and true. The comparison is between parsed values, so the order
    // of the keys plays no part.
    EXPECT_EQ(result["replaced"][0]["changes"],
              parseJsonText(R"({"threshold": {"from": "90", "to": "95"},
                                "enable": {"from": "yes", "to": "no"},
                                "hash": {"from": "", "to": "night"}})"));
    EXPECT_EQ(readFile(kRuleFile), stored);
}

// A name that is no UTF-8 (only a hand edit stores one) cannot travel as JSON, whose
// listing writes its bytes as "\xff": it is refused on the way out and on the way in,
// never stored as another rule.
TEST_F(RuleTransferTest, ANameThatIsNotTextIsRefusedNotRenamed) {
    // Written straight to the file, since the tool does not accept such a name. Apart from the
    // byte 0xff the section is well-formed, so the name is the one reason left for a refusal.
    writeFile(kRuleFile,
              "[3_\xff_0_0]\n\tname=3_\xff_0_0\n\tservice=\xff\n\ttype=3\n\tresource=0\n\tlevel=0\n"
              "\tthreshold=50\n\tmax_retry=3\n\tmin_check=10\n\tenable=1\n\thash=\n");
    const auto exported = runTool({"rules", "export", "--format", "json"});
    EXPECT_EQ(exported.status, 1);
    // The refusal has to come before any output, or a redirected export would leave a truncated
    // document that looks like a result.
    EXPECT_EQ(exported.out, "");
    EXPECT_NE(exported.err.find("the rule 3_\\xff_0_0: its name is not UTF-8 text"),
              std::string::npos)
        << exported.err;

    const auto listed = runTool({"rules", "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The listing is valid JSON, with the byte turned into the four characters \xff. Taken
    // literally, it would import as a service of that four-character name.
    writeFile(kImportFile, listed.out);
    unlink(kRuleFile);
    const auto imported = runTool({"rules", "import", kImportFile});
    EXPECT_EQ(imported.status, 1);
    EXPECT_NE(imported.err.find("rule 1 of the file: \"object\" holds \"\\xff\", the form in "
                                "which a listing writes a byte that is not text"),
              std::string::npos)
        << imported.err;
    // The rule file was removed before the import, so its absence now shows that the refused
    // import did not write even an empty one.
    EXPECT_NE(access(kRuleFile, F_OK), 0);
}

TEST_F(RuleTransferTest, AddsOnlyUnlessToldToReplace) {
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    const std::string stored = readFile(kRuleFile);
    // The second rule is given by numbers: type 0 and resource_number 4 are system memory, so its
    // name is 0__4_0. It is new and valid, and must still not be added while the first one is
    // refused.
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
    EXPECT_EQ(readFile(kRuleFile), stored);

    const auto replaced = runTool({"rules", "import", kImportFile, "--replace", "--json"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    Json::Value result;
    ASSERT_TRUE(parseJson(replaced.out, result)) << replaced.out;
    // A real import lists the replaced rules as plain names, whereas the dry run lists objects
    // that carry their changes.
    EXPECT_EQ(result["replaced"][0].asString(), "0__0_0");
    EXPECT_EQ(result["added"][0].asString(), "0__4_0");
    Json::Value list;
    ASSERT_TRUE(parseJson(listJson(), list));
    ASSERT_EQ(list.size(), 2u);
    // The replaced rule is still the first in the listing and the added one follows it, so the
    // indexes 0 and 1 also check the order.
    EXPECT_EQ(list[0]["threshold"].asInt(), 70);
    // A field that the import leaves out gets what 'rules add' gives it.
    EXPECT_EQ(list[0]["max_retry"].asInt(), 3);
    EXPECT_FALSE(list[1]["enable"].asBool());
}

// One faulty file for the table below. The text is a std::string because some entries are put
// together at run time; the message is matched as a part of standard error.
struct BadImport {
    const char* what;
    std::string file;
    const char* message;  // part of standard error
};

// `count` JSON rules, each of them well-formed.
std::string manyRules(size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        // The raw string stops inside the object's name, so the index completes it: s0, s1 and so
        // on. Distinct names matter, because a repeated rule would be refused for that instead of
        // for the count.
        text += std::string(i == 0 ? "" : ",") + R"({"type":3,"object":"s)" + std::to_string(i) +
                R"(","resource":"cpu","threshold":1})";
    }
    return text + "]";
}

// `count` sections of a rule file, each of them well-formed.
std::string manySections(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // Header, name and service are built from the same index so that they agree: for 7 the
        // section is 3_s7_0_0 with service=s7, type 3, resource 0 and level 0.
        const std::string name = "3_s" + std::to_string(i) + "_0_0";
        text += "[" + name + "]\n\tname=" + name + "\n\tservice=s" + std::to_string(i) +
                "\n\ttype=3\n\tresource=0\n\tlevel=0\n\tthreshold=1\n\tmax_retry=3\n"
                "\tmin_check=10\n\tenable=1\n\thash=\n";
    }
    return text;
}

// A file with anything wrong imports nothing.
TEST_F(RuleTransferTest, RefusesAFaultAnywhereAndImportsNothing) {
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    const std::string stored = readFile(kRuleFile);
    // A valid rule that stands before the faulty one in several entries. An import that stored
    // rules while reading would leave 0__1_0 behind, and the comparison of the rule file would
    // show it.
    const std::string good = R"({"type": "system", "resource": "load1", "threshold": 4})";
    // A message names the rule where its fields give a name, and otherwise its place in the file,
    // counted from 1. The two count entries hold 100001 rules, one more than the limit.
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
        {"a kind that disagrees with the type",
         R"([{"type": 0, "kind": "service", "object": "a", "resource": "cpu", "threshold": 1}])",
         "rule 1 of the file: \"kind\" service disagrees with \"type\" 0"},
        {"a resource that disagrees with its number",
         R"([{"type": 0, "resource": "memory", "resource_number": 0, "threshold": 1}])",
         "rule 1 of the file: \"resource\" memory disagrees with \"resource_number\" 0"},
        {"no kind at all", R"([{"resource": "cpu", "threshold": 1}])",
         "rule 1 of the file: \"type\" (or \"kind\") is missing"},
        {"a NUL that would cut the name",
         R"([{"type": 3, "object": "web\u0000x", "resource": "cpu", "threshold": 1}])",
         "rule 1 of the file: \"object\" holds a NUL character"},
        {"a system rule with an object name",
         R"([{"kind": "system", "object": "foo", "resource": "cpu", "threshold": 1}])",
         "rule 0_foo_0_0: kind system takes no object name"},
        {"an item that is no JSON", "[" + good + R"(, {"type": }])",
         "rule 2 of the file: not valid JSON"},
        {"an array cut short", "[" + good + ", " + good, "it ends inside the array"},
        // Refused by their count before any is parsed: a parse of each would hold hundreds
        // of megabytes.
        {"more rules than the store is measured at", manyRules(100001),
         "the file holds more than 100000 rules"},
        {"more sections than the store is measured at", manySections(100001),
         "the file holds more than 100000 rules"},
        {"an INI file that the store reads otherwise",
         "[0__1_0]\n\tname=0__1_0\n\tservice=\n\ttype=0\n\tresource=1\n\tlevel=0\n"
         "\tthreshold=1.5\n\tmax_retry=3\n\tmin_check=10\n\tenable=1\n\thash=\n",
         "/tmp/rules-import:7: [0__1_0] threshold=1.5 is not a whole number"},
    };
    for (const BadImport& bad : imports) {
        SCOPED_TRACE(bad.what);
        writeFile(kImportFile, bad.file);
        // With --replace, an entry that also touches the stored 0__0_0 cannot be refused merely
        // because that rule exists; the fault in the file has to be the reason.
        const auto result = runTool({"rules", "import", kImportFile, "--replace"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("nothing was imported"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(readFile(kRuleFile), stored);
    }
    const auto missing = runTool({"rules", "import", "/tmp/no-such-file"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read /tmp/no-such-file"), std::string::npos);
    // An input that never ends is refused at the store's own cap, not read until memory
    // runs out.
    for (const char* endless : {"/dev/zero"}) {
        // /dev/zero opens normally and has no end, so the cap has to act on the bytes read and not
        // on a size known beforehand.
        const auto result = runTool({"rules", "import", endless});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(std::string("cannot import ") + endless +
                                  ": it holds more than 64 MiB"),
                  std::string::npos)
            << result.err;
    }
    // Standard input takes the same cap. The helper above cannot serve here, as it first writes
    // its whole input to a file.
    const auto piped = zpe::test::runProgram(
        "/bin/sh", {"-c", std::string(ZPE_CLI_PATH) + " rules import - </dev/zero"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("cannot import standard input: it holds more than 64 MiB"),
              std::string::npos)
        << piped.err;
    EXPECT_EQ(readFile(kRuleFile), stored);
}

// The store cannot change several rules in one step, so an import whose last change fails
// takes back the ones before it: the replaced rule is set back, the added one deleted.
TEST_F(RuleTransferTest, TakesBackWhatWasDoneWhenAChangeFails) {
    // The order of the rules decides the order of the changes: cpu is replaced, load1 is added,
    // and load5, the rule 0__2_0, comes last and is the one made to fail.
    writeFile(kImportFile, R"([
        {"type": "system", "resource": "cpu", "threshold": 70},
        {"type": "system", "resource": "load1", "threshold": 4},
        {"type": "system", "resource": "load5", "threshold": 3}
    ])");
    // Runs the import inside the test process, where the fault functions count and fail calls. The
    // output goes to a temporary file that disappears when closed, and the exception's text is
    // returned, empty for success.
    const auto importOnce = []() {
        zpe::cli::Context ctx;
        ctx.out = std::tmpfile();
        std::string failure;
        try {
            zpe::cli::runRules(ctx, {"import", kImportFile, "--replace"});
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::fclose(ctx.out);
        return failure;
    };
    // A clean import first, to count the core library's section writes that it makes.
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    // Clears the counter after the setup, so that the count read below belongs to the import
    // alone.
    ZPlatFaultReset();
    ASSERT_EQ(importOnce(), "");
    const int writes = ZPlatCallCount("ZTLIBCFileAddSection");
    ASSERT_GT(writes, 3);

    // The second import must start from the same state as the counted one. With other rules stored
    // it would make a different number of writes, and the fault would hit another rule.
    unlink(kRuleFile);
    run({"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "90"});
    ZPlatFaultReset();
    // If the first run made 5 writes, the first 4 go through and the fifth fails. The fault covers
    // one call, so the writes that restore the replaced rule can succeed.
    ZPlatFaultSet("ZTLIBCFileAddSection", writes - 1, 1);  // the last rule's add
    const std::string failure = importOnce();
    // The fault is lifted before the results are checked, so nothing after the import runs with it
    // still set.
    ZPlatFaultReset();
    EXPECT_NE(failure.find("cannot add the rule 0__2_0"), std::string::npos) << failure;
    EXPECT_NE(failure.find("nothing was imported"), std::string::npos) << failure;
    Json::Value list;
    ASSERT_TRUE(parseJson(listJson(), list));
    // One rule left means that the added 0__1_0 was deleted again; its threshold of 90 instead of
    // 70 means that the replacement was undone too.
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["rule"].asString(), "0__0_0");
    EXPECT_EQ(list[0]["threshold"].asInt(), 90);
}

}  // namespace
