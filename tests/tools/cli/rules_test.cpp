// zantoperfevent rules, end to end on the rule file of the private root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/LocalUser.h"
#include "support/RunTool.h"

namespace {

using zpe::test::parseJson;
using zpe::test::readFile;
using zpe::test::runTool;

// Runs the tool's commands and checks exit status, standard output, standard error and the bytes
// of the rule file. SetUp removes that file, so a test starts without rules; a test then adds them
// through the tool, or writes sections by hand where the tool itself would refuse them. Tables of
// calls or files carry the refusals, and a trace names the entry that failed. A rule's name is its
// type, object, resource number and level joined by underscores, which is why changing one of
// those fields renames it. Tests that alter permissions must restore them, as SetUp does not.
constexpr const char* kRuleFile = "/usr/zanto/etc/zantoperfevent.conf";

// The folders are made once and found again by later tests, so a failed mkdir is ignored. That
// also means a mode changed by a test stays changed, because mkdir leaves an existing folder as it
// is.
class RulesCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        // This removes a file and not a folder, so a test that puts a folder at this path has to
        // remove it itself.
        unlink(kRuleFile);
    }

    // Uses EXPECT because it returns a value, which rules out ASSERT. Standard error is shown when
    // the call fails but is not otherwise checked, so warnings do not disturb the tests that use
    // this.
    static Json::Value listJson() {
        const auto result = runTool({"rules", "list", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        Json::Value list;
        EXPECT_TRUE(parseJson(result.out, list)) << result.out;
        return list;
    }

    // Adds the rule 0__0_0 (system, cpu, level 0). Other tests rely on that name and on its
    // threshold of 90, one of them by searching the rule file for that text.
    static void addCpuRule() {
        const auto added = runTool({"rules", "add", "--type", "system", "--resource", "cpu",
                                    "--threshold", "90", "--max-retry", "2"});
        ASSERT_EQ(added.status, 0) << added.err;
    }
};

TEST_F(RulesCommandTest, AddsListsChangesAndDeletesRules) {
    const auto added =
        runTool({"rules", "add", "--type", "service", "--service", "web", "--resource", "memory",
                 "--threshold", "512", "--level", "1", "--hash", "note", "--json"});
    ASSERT_EQ(added.status, 0) << added.err;
    Json::Value rule;
    ASSERT_TRUE(parseJson(added.out, rule)) << added.out;
    // Service is type 3, memory is resource 4 and the level was given as 1, which makes 3_web_4_1.
    EXPECT_EQ(rule["rule"].asString(), "3_web_4_1");
    EXPECT_EQ(rule["kind"].asString(), "service");
    EXPECT_EQ(rule["object"].asString(), "web");
    EXPECT_EQ(rule["resource"].asString(), "memory");
    // The unit depends on the kind as well as on the resource: memory is in MiB for a service but
    // in percent for the system.
    EXPECT_EQ(rule["unit"].asString(), "MiB");
    // A service that the service configuration does not know is no reason to refuse the
    // rule (it may be installed later), but the rule has no value until then.
    EXPECT_NE(added.err.find("warning: service web is unknown to the service configuration"),
              std::string::npos)
        << added.err;
    EXPECT_EQ(rule["threshold"].asInt(), 512);
    EXPECT_EQ(rule["max_retry"].asInt(), 3);  // the defaults
    EXPECT_EQ(rule["min_check"].asInt(), 10);
    EXPECT_TRUE(rule["enable"].asBool());
    EXPECT_EQ(rule["hash"].asString(), "note");
    // A second rule, of another kind, so that the table, the count and the --enabled filter below
    // have something to tell apart.
    addCpuRule();

    const auto table = runTool({"rules", "list"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("RULE"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("MiB"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("3_web_4_1"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("0__0_0"), std::string::npos) << table.out;
    ASSERT_EQ(listJson().size(), 2u);

    // A change of a field keeps the name; a change of the resource moves the rule, which
    // is said on standard error.
    auto set = runTool({"rules", "set", "3_web_4_1", "--threshold", "600", "--enable", "no"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err.find("is now named"), std::string::npos) << set.err;
    // Memory is 4 and cpu is 0, so the third part of the name changes and 3_web_4_1 becomes
    // 3_web_0_1.
    set = runTool({"rules", "set", "3_web_4_1", "--resource", "cpu", "--json"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find("the rule '3_web_4_1' is now named '3_web_0_1'"), std::string::npos)
        << set.err;
    ASSERT_TRUE(parseJson(set.out, rule)) << set.out;
    EXPECT_EQ(rule["rule"].asString(), "3_web_0_1");
    // The threshold and the switch come from the earlier change, not from this call. They show
    // that moving a rule to a new name carries its other fields along.
    EXPECT_EQ(rule["threshold"].asInt(), 600);
    EXPECT_FALSE(rule["enable"].asBool());
    // The old name must be gone; otherwise the rename would have left a copy behind.
    EXPECT_EQ(runTool({"rules", "get", "3_web_4_1"}).status, 1);

    const auto got = runTool({"rules", "get", "3_web_0_1"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("600"), std::string::npos) << got.out;
    // 3_web_0_1 was switched off above and 0__0_0 was not, so the filter must keep the one and
    // drop the other.
    EXPECT_NE(runTool({"rules", "list", "--enabled"}).out.find("0__0_0"), std::string::npos);
    EXPECT_EQ(runTool({"rules", "list", "--enabled"}).out.find("3_web_0_1"), std::string::npos);

    EXPECT_EQ(runTool({"rules", "delete", "3_web_0_1"}).status, 0);
    EXPECT_EQ(runTool({"rules", "delete", "0__0_0"}).status, 0);
    EXPECT_EQ(listJson().size(), 0u);
}

TEST_F(RulesCommandTest, ListsNothingWithoutARuleFile) {
    const auto table = runTool({"rules", "list"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("RULE"), std::string::npos);
    // The size alone would not do: a JSON null also has size 0. An empty list has to be printed as
    // an array, so that a reader can loop over it.
    EXPECT_TRUE(listJson().isArray());
    EXPECT_EQ(listJson().size(), 0u);
}

// One refused call: the arguments after the program's name, the expected exit status, and a text
// that standard error must contain.
struct BadCall {
    std::vector<std::string> args;
    int status;
    const char* message;  // part of standard error
};

// Bad usage exits 2, a failure 1; neither writes the rule file.
TEST_F(RulesCommandTest, RefusesBadInputAndWritesNothing) {
    // With this rule stored, the calls that name 0__0_0 get past the search for the rule and reach
    // the check they are meant for. It also gives the file content to compare.
    addCpuRule();
    const std::string before = readFile(kRuleFile);
    // One character more than the 63 that a hash may have.
    const std::string longHash(64, 'h');
    // The line break in a service name would add an enable line to the section, and a ']' would
    // end its header early. Argument numbers count from 1 after the program's name, so in "rules
    // add --type service --service X" the X is argument 6. The bytes ed a0 80 follow the pattern
    // of UTF-8 but encode a surrogate, U+D800, which UTF-8 excludes. In the export entries, a
    // filter that selects nothing exits 1, since the call is well-formed and its fault lies in the
    // stored rules.
    const BadCall calls[] = {
        {{"rules", "add", "--type", "system", "--resource", "load1", "--threshold", "abc"},
         2,
         "--threshold: 'abc' is not a whole number"},
        {{"rules", "add", "--type", "system", "--resource", "load1", "--threshold", "1.5"},
         2,
         "is not a whole number"},
        {{"rules", "add", "--type", "system", "--resource", "cpuz", "--threshold", "1"},
         2,
         "unknown resource 'cpuz'"},
        {{"rules", "add", "--type", "disk", "--resource", "cpu", "--threshold", "1"},
         2,
         "unknown kind of object 'disk'"},
        {{"rules", "add", "--type", "7", "--resource", "cpu", "--threshold", "1"},
         2,
         "unknown kind of object '7'"},
        {{"rules", "add", "--type", "system", "--resource", "disk-io", "--threshold", "1"},
         2,
         "resource disk-io is not measured for kind system"},
        {{"rules", "add", "--type", "volume", "--resource", "disk-io", "--threshold", "1"},
         2,
         "kind volume needs the object's name"},
        {{"rules", "add", "--type", "service", "--service", "a\n\tenable=1", "--resource", "cpu",
          "--threshold", "1"},
         2,
         "--service: control characters are not allowed"},
        {{"rules", "add", "--type", "service", "--service", "a]b", "--resource", "cpu",
          "--threshold", "1"},
         2,
         "--service: the character ']' is not allowed"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "1", "--hash",
          longHash},
         2,
         "--hash: at most 63 characters"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "1", "--enable",
          "maybe"},
         2,
         "--enable: 'maybe' is not one of"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "99999999999"},
         2,
         "is out of range"},
        {{"rules", "add", "--type", "system", "--resource", "cpu"}, 2, "--threshold is required"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "1", "--colour",
          "red"},
         2,
         "unknown option '--colour'"},
        {{"rules", "add", "--type"}, 2, "option --type needs a value"},
        // Bytes that are not UTF-8 would make the JSON of every later listing invalid.
        {{"rules", "add", "--type", "service", "--service", "caf\xe9", "--resource", "cpu",
          "--threshold", "1"},
         2,
         "argument 6 is not valid UTF-8 text"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "1", "--hash",
          "\xc3"},
         2,
         "argument 10 is not valid UTF-8 text"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "1", "--hash",
          "\xed\xa0\x80"},
         2,
         "is not valid UTF-8 text"},
        {{"rules", "set", "0__0_0"}, 2, "nothing to change"},
        {{"rules", "set", "0__0_0", "--max-retry", "0"}, 2, "--max-retry: at least 1"},
        {{"rules", "add", "--type", "system", "--resource", "load1", "--threshold", "-5"},
         2,
         "--threshold: not negative (every value would reach the rule), not -5"},
        {{"rules", "set", "0__0_0", "--threshold=-1"}, 2, "--threshold: not negative"},
        {{"rules", "get"}, 2, "missing argument: expected NAME"},
        {{"rules", "get", "a", "b"}, 2, "unexpected argument 'b'"},
        // The hint names the family's help, not the unknown command's.
        {{"rules", "frobnicate"},
         2,
         "zantoperfevent rules: unknown command 'frobnicate'\nTry 'zantoperfevent rules --help'."},
        {{"rules"}, 2, "missing command"},
        // A slip of the hand gets the nearest command; a word near none gets no guess.
        {{"rules", "lst"}, 2, "unknown command 'lst'; did you mean 'list'?"},
        {{"rules", "imprt", "x"}, 2, "unknown command 'imprt'; did you mean 'import'?"},
        {{"rules", "lsit"}, 2, "unknown command 'lsit'; did you mean 'list'?"},
        {{"rulez", "list"}, 2, "zantoperfevent: unknown command 'rulez'; did you mean 'rules'?"},
        {{"metric"}, 2, "unknown command 'metric'; did you mean 'metrics'?"},
        // The name is part of the identity: a system or internal rule with one would be a
        // second rule that measures the same.
        {{"rules", "add", "--type", "system", "--resource", "memory", "--threshold", "10",
          "--service", "foo"},
         2,
         "kind system takes no object name, not 'foo'"},
        {{"rules", "add", "--type", "internal", "--resource", "root", "--threshold", "10",
          "--service", "/volume1"},
         2,
         "kind internal takes no object name, not '/volume1'"},
        {{"rules", "set", "0__0_0", "--service", "x"}, 2, "kind system takes no object name"},
        // A selector that selects nothing is an error in every form, not an empty export.
        {{"rules", "export", "--format", "prometheus", "--rule", "no_such_rule"},
         1,
         "--rule no_such_rule: no rule of that name"},
        {{"rules", "export", "--format", "json", "--rule", "no_such_rule"},
         1,
         "--rule no_such_rule: no rule of that name"},
        {{"rules", "export", "--format", "ini", "--kind", "lun"},
         1,
         "--kind lun: no rule of that kind"},
        {{"rules", "export", "--format", "prometheus", "--rule", "0__0_0", "--kind", "service"},
         1,
         "--kind service: no enabled rule of that kind among the --rule names"},
        {{"rules", "add", "--type", "system", "--resource", "cpu", "--threshold", "5"},
         1,
         "a rule named '0__0_0' exists already"},
        {{"rules", "get", "9_x_0_0"}, 1, "no rule named '9_x_0_0'"},
        {{"rules", "delete", "9_x_0_0"}, 1, "no rule named '9_x_0_0'"},
        {{"rules", "set", "9_x_0_0", "--threshold", "3"}, 1, "no rule named '9_x_0_0'"},
    };
    for (const BadCall& call : calls) {
        // The arguments joined into one line serve as the trace, so a failure shows the call as it
        // would be typed.
        std::string line;
        for (const std::string& arg : call.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        const auto result = runTool(call.args);
        EXPECT_EQ(result.status, call.status) << result.err;
        EXPECT_NE(result.err.find(call.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // Compared after each call and not once at the end, so the trace points to the call that
        // wrote.
        EXPECT_EQ(readFile(kRuleFile), before);
    }
}

// What the check finds is tabled in rule_file_check_test.cpp; here, the command's output
// and status.
TEST_F(RulesCommandTest, ChecksTheRuleFileAsTheStoreReadsIt) {
    const auto none = runTool({"rules", "check"});
    EXPECT_EQ(none.status, 0) << none.err;
    // A missing file at the default path means that there are no rules, which is a valid state, so
    // the status is 0. The same absence at a path given by the user is a failure, as the end of
    // this test shows.
    EXPECT_EQ(none.out, std::string(kRuleFile) + ": no such file, so no rules\n");
    addCpuRule();
    const auto clean = runTool({"rules", "check"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, std::string(kRuleFile) + ": 1 section, 0 findings\n");

    std::string text = readFile(kRuleFile);
    // The 12 is the length of "threshold=90". If the store stopped writing the field in this form,
    // find would return npos and replace would throw, so the test could not pass unnoticed.
    text.replace(text.find("threshold=90"), 12, "threshold=1.5");
    // The edit goes to a copy, which shows that the check reads the path it is given and not the
    // store's own file.
    zpe::test::writeFile("/tmp/edited.conf", text);
    const auto edited = runTool({"rules", "check", "/tmp/edited.conf"});
    EXPECT_EQ(edited.status, 1);
    EXPECT_EQ(edited.out,
              "/tmp/edited.conf:7: [0__0_0] threshold=1.5 is not a whole number: the store "
              "reads 1\n/tmp/edited.conf: 1 section, 1 finding\n");
    // The JSON form keeps the status of the plain one, so a script can rely on the status without
    // parsing the report.
    const auto json = runTool({"rules", "check", "/tmp/edited.conf", "--json"});
    EXPECT_EQ(json.status, 1);
    Json::Value report;
    ASSERT_TRUE(parseJson(json.out, report)) << json.out;
    EXPECT_EQ(report["findings"][0]["line"].asInt(), 7);
    EXPECT_EQ(report["findings"][0]["section"].asString(), "0__0_0");

    const auto missing = runTool({"rules", "check", "/tmp/none.conf"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read /tmp/none.conf: no such file"), std::string::npos);
}

// A rule file that is there but cannot be read is a failure with its reason, never an
// empty list or "no rule": the monitor must not report "no enabled rules" for it. Only a
// missing file is no file; a folder that the user may not search hides one.
TEST_F(RulesCommandTest, AnUnreadableRuleFileIsAFailureNotAnEmptyAnswer) {
    // Permission bits do not stop root, so the last case needs an ordinary user to meet a refusal
    // at all.
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-cli-reader");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    // The setup is a plain function pointer, so the lambdas in the table can capture nothing. An
    // ASSERT inside one ends that lambda and not the test.
    struct Case {
        const char* what;
        void (*makeRuleFile)();
        bool asUser;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [] { ASSERT_EQ(mkdir(kRuleFile, 0755), 0); }, false,
         "/usr/zanto/etc/zantoperfevent.conf is a folder, not a file"},
        {"a sparse file of 65 MiB",
         [] {
             zpe::test::writeFile(kRuleFile, "");
             // truncate extends the empty file to 65 MiB, or 68157440 bytes, without writing data,
             // so the case is quick and takes hardly any disk space. That is one MiB above the 64
             // MiB that the store reads.
             ASSERT_EQ(truncate(kRuleFile, off_t{65} << 20), 0);
         },
         false, "/usr/zanto/etc/zantoperfevent.conf is larger than the store reads"},
        {"/usr/zanto at 0700, read by another user",
         [] {
             zpe::test::writeFile(kRuleFile, "[0__0_0]\n\tname=0__0_0\n\tenable=1\n");
             // Mode 0700 leaves the folder to its owner, so another user cannot even look up the
             // rule file. The lookup fails for lack of permission, which must not be taken for a
             // missing file.
             ASSERT_EQ(chmod("/usr/zanto", 0700), 0);
         },
         true, "permission denied on /usr/zanto/etc: run as root"},
    };
    // Options for setpriv, with the tool's path last so that the tool's own arguments can follow
    // it. Clearing the supplementary groups keeps the user from gaining access through the groups
    // of the test process.
    const std::vector<std::string> asUser = {"--reuid=" + std::to_string(user.uid),
                                             "--regid=" + std::to_string(user.gid),
                                             "--clear-groups", ZPE_CLI_PATH};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.makeRuleFile();
        // These commands read the rules for different ends: listing, lookup, export, metrics and
        // monitoring. Each must give the same reason for the failure instead of its own answer for
        // an empty store.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"rules", "list"},
                                                   {"rules", "list", "--json"},
                                                   {"rules", "get", "0__0_0"},
                                                   {"rules", "export", "--format", "prometheus"},
                                                   {"metrics"},
                                                   {"monitor", "--once"}}) {
            // The commands in the list differ in length: "metrics" stands alone, so the second
            // word is read only where there is one.
            SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
            std::vector<std::string> command = asUser;
            command.insert(command.end(), args.begin(), args.end());
            const auto result =
                c.asUser ? zpe::test::runProgram("/usr/bin/setpriv", command) : runTool(args);
            EXPECT_EQ(result.status, 1);
            // Nothing may reach standard output, or a script could take an empty array or an empty
            // exposition for a real answer.
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find(std::string("cannot read the rules: ") + c.reason),
                      std::string::npos)
                << result.err;
            // These two texts are what the tool says when the rules were read and none fits.
            // Seeing either here would mean that the read error had been lost on the way.
            EXPECT_EQ(result.err.find("no enabled rules"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("no rule named"), std::string::npos) << result.err;
        }
        // Undone for each case, so that the next one and later tests find the usual folder. The
        // rule path holds a folder in one case and a file in the others; rmdir and unlink each
        // remove one sort and fail harmlessly on the other.
        chmod("/usr/zanto", 0755);
        rmdir(kRuleFile);
        unlink(kRuleFile);
    }
}

// A user who cannot write the store is told so, and what to do about it.
TEST_F(RulesCommandTest, TellsAUserWhoCannotWriteTheStoreToRunAsRoot) {
    const zpe::test::LocalUser user = zpe::test::localUser("zpe-cli-writer");
    ASSERT_TRUE(user.valid()) << "useradd failed";
    // The rule must exist, so that set and delete get as far as writing instead of stopping
    // because the name is unknown.
    addCpuRule();
    const std::string before = readFile(kRuleFile);
    // Unlike the list in the test before, this one begins with the program itself. It is passed to
    // runProgram separately, and the arguments are therefore copied from the second element on.
    const std::vector<std::string> asUser = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
        "--regid=" + std::to_string(user.gid), "--clear-groups", ZPE_CLI_PATH};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"rules", "add", "--type", "system", "--resource", "memory", "--threshold", "1"},
             {"rules", "set", "0__0_0", "--threshold", "1"},
             {"rules", "delete", "0__0_0"}}) {
        SCOPED_TRACE(args[1]);
        std::vector<std::string> command(asUser.begin() + 1, asUser.end());
        command.insert(command.end(), args.begin(), args.end());
        const auto result = zpe::test::runProgram(asUser[0], command);
        // Status 1 and not 2: the command line is correct, and it is the change that fails.
        EXPECT_EQ(result.status, 1) << result.err;
        // The message names the folder and not the rule file, and tells the user what to do.
        EXPECT_NE(result.err.find("permission denied on /usr/zanto/etc: run as root"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(readFile(kRuleFile), before);
    }
    // Reading needs no privilege.
    std::vector<std::string> list(asUser.begin() + 1, asUser.end());
    // The same user and the same store as above, so the refusals there concern writing alone.
    list.insert(list.end(), {"rules", "list", "--json"});
    const auto listed = zpe::test::runProgram(asUser[0], list);
    EXPECT_EQ(listed.status, 0) << listed.err;
}

// A section written by hand as the store itself never writes one: well-formed but for the
// texts given.
std::string handSection(const std::string& header, const std::string& name,
                        const std::string& service) {
    // The three texts can disagree with each other, which the tests use. Type 3, resource 0 and
    // level 0 are fixed, so the fields give the name 3_, then the service, then _0_0, whatever the
    // header says.
    return "[" + header + "]\n\tname=" + name + "\n\tservice=" + service +
           "\n\ttype=3\n\tresource=0\n\tlevel=0\n\tthreshold=50\n\tmax_retry=3\n\tmin_check=10\n"
           "\tenable=1\n\thash=\n";
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search goes on one character after the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa". The texts searched for here cannot overlap themselves, so for them
    // the result is the plain number of occurrences.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The tool refuses a name that is not UTF-8, but a hand edit can store one, and one whose
// name= differs from its header. Neither costs the other rules anything: the exposition
// leaves the first out with a warning, it and the alerting rules stay valid for promtool, the
// JSON escapes its bytes, and the second is named by its header, so no two rules share a
// name.
TEST_F(RulesCommandTest, AHandWrittenNameThatIsNotTextCostsNoOtherRule) {
    // The bytes ff and fe do not occur in UTF-8 at all, so this name cannot be text in any
    // reading.
    const auto refused = runTool({"rules", "add", "--type", "service", "--service", "\xff\xfe",
                                  "--resource", "cpu", "--threshold", "5"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("is not valid UTF-8 text"), std::string::npos) << refused.err;

    // Three sections: a good one, one whose name holds the two bytes, and one whose header is
    // 3_other_0_0 while its name= repeats the first rule's. The good one comes first, so a reader
    // that trusted name= would list 3_good_0_0 twice.
    zpe::test::writeFile(kRuleFile,
                         handSection("3_good_0_0", "3_good_0_0", "good") +
                             handSection("3_\xff\xfe_0_0", "3_\xff\xfe_0_0", "\xff\xfe") +
                             handSection("3_other_0_0", "3_good_0_0", "other"));
    const auto listed = runTool({"rules", "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    Json::Value rules;
    ASSERT_TRUE(parseJson(listed.out, rules)) << listed.out;
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["rule"].asString(), "3_good_0_0");
    // After parsing, the text still holds backslashes: each byte has become four ordinary
    // characters, such as \xff, so the JSON stays valid and the rule can still be recognised.
    EXPECT_EQ(rules[1]["rule"].asString(), "3_\\xff\\xfe_0_0");
    EXPECT_EQ(rules[1]["object"].asString(), "\\xff\\xfe");
    EXPECT_EQ(rules[2]["rule"].asString(), "3_other_0_0");
    // Exactly once: the user is told about the mismatch, but a single listing must not repeat the
    // warning.
    EXPECT_EQ(occurrences(listed.err, "the section [3_other_0_0] says name=3_good_0_0"), 1u)
        << listed.err;

    const auto metrics = runTool({"metrics"});
    // The call succeeds although one rule is left out, so a single bad name does not cost a scrape
    // the series of the other rules.
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    const auto exported = runTool({"rules", "export", "--format", "prometheus"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The exposition names each rule; the alerting rules, which serve every box, name none
    // and read the rules from the series.
    EXPECT_EQ(metrics.out.find('\xff'), std::string::npos);
    // The warning writes the bytes in the same escaped form as the listing, so standard error
    // holds readable text and the name can be matched with the one that the listing shows.
    EXPECT_NE(metrics.err.find("warning: the rule 3_\\xff\\xfe_0_0 is left out of"),
              std::string::npos)
        << metrics.err;
    for (const char* name : {"3_good_0_0", "3_other_0_0"}) {
        EXPECT_NE(metrics.out.find("rule=\"" + std::string(name) + "\""), std::string::npos)
            << metrics.out;
    }
    EXPECT_EQ(exported.out.find('\xff'), std::string::npos);
    // One series per rule: none shares the other's name.
    EXPECT_EQ(occurrences(metrics.out, "zantoperfevent_rule_threshold{rule=\"3_good_0_0\""), 1u)
        << metrics.out;

    // The skip ends the test here, so the checks that need no promtool stand above it and have
    // already counted.
    if (access("/usr/bin/promtool", X_OK) != 0) {
        GTEST_SKIP() << "promtool not installed (Debian's prometheus package)";
    }
    zpe::test::writeFile("/tmp/rules_test.prom", metrics.out);
    zpe::test::writeFile("/tmp/rules_test.yml", exported.out);
    // The metrics check reads standard input, hence the shell and its redirection; the rules check
    // below takes a file name and needs neither.
    const auto lint =
        zpe::test::runProgram("/bin/sh", {"-c", "promtool check metrics < /tmp/rules_test.prom"});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    const auto checked =
        zpe::test::runProgram("/usr/bin/promtool", {"check", "rules", "/tmp/rules_test.yml"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// Reduces a listing to its names in the order listed, so that a wrong place shows as a difference
// between two short lists.
std::vector<std::string> ruleOrder(const Json::Value& list) {
    std::vector<std::string> names;
    for (const Json::Value& rule : list) {
        names.push_back(rule["rule"].asString());
    }
    return names;
}

// The store files a changed rule at the end of the file; the tool moves the rules after it
// back behind it, so that a change keeps the rule where it was, renamed or not. Where a
// rule after it could not be set again as it is, the rule stays last and the tool says so.
TEST_F(RulesCommandTest, ARuleKeepsItsPlaceWhenItChanges) {
    // Changes to the first, the middle and the last of three rules. The middle one also gets
    // another name: level 2 turns 0__1_0 into 0__1_2, which must stay between its neighbours.
    const struct {
        const char* what;
        std::vector<std::string> change;
        std::vector<std::string> order;
        const char* said;  // on standard error, "" for nothing
    } cases[] = {
        {"a field",
         {"rules", "set", "0__0_0", "--threshold", "95"},
         {"0__0_0", "0__1_0", "0__4_0"},
         ""},
        {"the level, which renames it",
         {"rules", "set", "0__1_0", "--level", "2"},
         {"0__0_0", "0__1_2", "0__4_0"},
         "the rule '0__1_0' is now named '0__1_2'"},
        {"the last rule",
         {"rules", "set", "0__4_0", "--enable", "no"},
         {"0__0_0", "0__1_0", "0__4_0"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same three rules. Without this the adds below would be
        // refused, because the rules of the case before would still be there.
        unlink(kRuleFile);
        // The order of adding gives the order in the file: cpu is 0__0_0, load1 is 0__1_0 and
        // memory is 0__4_0.
        for (const char* resource : {"cpu", "load1", "memory"}) {
            const auto added = runTool(
                {"rules", "add", "--type", "system", "--resource", resource, "--threshold", "90"});
            ASSERT_EQ(added.status, 0) << added.err;
        }
        const auto set = runTool(c.change);
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(ruleOrder(listJson()), c.order);
        // An empty text is found in any string, so searching for it would check nothing.
        if (*c.said != '\0') {
            EXPECT_NE(set.err.find(c.said), std::string::npos) << set.err;
        }
        // This holds for the case of the last rule too: it was last before the change, so there is
        // no move to report.
        EXPECT_EQ(set.err.find("is now the last"), std::string::npos) << set.err;
    }

    // A hand-edited rule after it, whose fields give another name, would be renamed if it
    // were set again: it is left alone, and the changed rule goes last.
    unlink(kRuleFile);
    addCpuRule();
    std::string text = readFile(kRuleFile);
    // The header and name say b but the service is a, so the fields give 3_a_0_0. Setting this
    // rule again would file it under that name.
    text += handSection("3_b_0_0", "3_b_0_0", "a");
    zpe::test::writeFile(kRuleFile, text);
    // The hand-written section from its header to the end of the file, kept to show later that its
    // bytes did not change.
    const std::string edited = text.substr(text.find("[3_b_0_0]"));
    const auto set = runTool({"rules", "set", "0__0_0", "--threshold", "95"});
    // Losing its place does not make the change fail: the new threshold is stored, and the move is
    // reported on standard error with the rule that caused it.
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find("the rule '0__0_0' is now the last of the file: the fields of the rule "
                           "3_b_0_0 give another name"),
              std::string::npos)
        << set.err;
    const std::string after = readFile(kRuleFile);
    // Position 0 says two things: the section is unchanged byte for byte, and it now comes first,
    // so the changed rule stands after it.
    EXPECT_EQ(after.find(edited), 0u) << after;
}

TEST_F(RulesCommandTest, RefusesToMoveARuleOntoAnother) {
    addCpuRule();
    // The type is given as the number 0, which means the same as "system".
    const auto added =
        runTool({"rules", "add", "--type", "0", "--resource", "memory", "--threshold", "70"});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string before = readFile(kRuleFile);
    // Changing memory to cpu turns the name 0__4_0 into 0__0_0, which is taken. Carrying this out
    // would overwrite the other rule, so the tool must refuse before it deletes or writes
    // anything.
    const auto moved = runTool({"rules", "set", "0__4_0", "--resource", "cpu"});
    EXPECT_EQ(moved.status, 1);
    EXPECT_NE(moved.err.find("a rule named '0__0_0' exists already"), std::string::npos)
        << moved.err;
    EXPECT_EQ(readFile(kRuleFile), before);
}

TEST_F(RulesCommandTest, AnswersHelpForEveryCommand) {
    for (const char* command : {"list", "get", "add", "set", "delete"}) {
        SCOPED_TRACE(command);
        const auto help = runTool({"rules", command, "--help"});
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 can match only at the start, so a result of 0 means that the help
        // begins with this usage line. Any text printed before it would fail the test.
        EXPECT_EQ(help.out.rfind(std::string("Usage: zantoperfevent rules ") + command, 0), 0u)
            << help.out;
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"rules", "--help"},
                                               {"value", "-h"},
                                               {"reached", "--help"},
                                               {"services", "--help"},
                                               {"monitor", "--help"}}) {
        const auto help = runTool(args);
        EXPECT_EQ(help.status, 0) << args[0];
        EXPECT_EQ(help.out.rfind("Usage: zantoperfevent", 0), 0u) << help.out;
    }
    // Each command's help ends with an example of the command at work.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"rules", "list", "--help"},
                                               {"rules", "get", "--help"},
                                               {"rules", "add", "--help"},
                                               {"rules", "set", "--help"},
                                               {"rules", "delete", "--help"},
                                               {"rules", "check", "--help"},
                                               {"rules", "export", "--help"},
                                               {"rules", "import", "--help"},
                                               {"value", "--help"},
                                               {"reached", "list", "--help"},
                                               {"services", "--help"},
                                               {"metrics", "--help"},
                                               {"monitor", "--help"},
                                               {"events", "--help"},
                                               {"history", "--help"}}) {
        const auto help = runTool(args);
        // The last "Example" is taken, so the tail runs from there to the end of the help and an
        // earlier use of the word does not matter.
        const size_t example = help.out.rfind("\nExample");
        // An ASSERT, because substr would throw for npos if a help text had no example.
        ASSERT_NE(example, std::string::npos) << help.out;
        const std::string tail = help.out.substr(example);
        // The whole tail must match: a heading in the singular or plural, then one or more lines
        // indented by two spaces, each a call of the tool with at least one character after the
        // first command word. For "rules list" that word is "rules". Any text after the examples
        // makes the match fail.
        EXPECT_TRUE(std::regex_match(
            tail, std::regex("\nExamples?:\n(  zantoperfevent " + args[0] + " [^\n]+\n)+")))
            << tail;
    }
    // The level is both the identity's fourth part and the severity that alerts carry.
    const auto addHelp = runTool({"rules", "add", "--help"});
    // Parts of sentences are searched for, because the help breaks its lines: "part of" must stand
    // at the end of one, and the words about the identity are looked for separately.
    for (const char* words : {"the severity that its events and alerts", "part of\n",
                              "the rule's identity", "system or internal rule takes none"}) {
        EXPECT_NE(addHelp.out.find(words), std::string::npos) << words << "\n" << addHelp.out;
    }
    // Each resource is listed with its unit where a command takes one.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"rules", "add", "--help"}, {"rules", "set", "--help"}, {"value", "--help"}}) {
        const auto help = runTool(args);
        // Each text holds the full set of resources of one kind with their units, so adding a
        // resource or changing a unit has to be followed here. Memory shows why the kind matters:
        // percent for the system, MiB for a service.
        for (const char* line : {"system: cpu (%), load1 (load), load5 (load), load15 (load), "
                                 "memory (%)",
                                 "lun: lun-first (kB/s), lun-second (ms)",
                                 "service: cpu (%), memory (MiB), disk-io (MiB/s)",
                                 "internal: root (%), tmp (%), crash-dump (count)"}) {
            EXPECT_NE(help.out.find(line), std::string::npos) << args[0] << "\n" << help.out;
        }
    }
    const auto version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // The match covers the whole output, so the version must be three numbers with dots, such as
    // 1.2.3, followed by one line break and nothing else.
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex("zantoperfevent [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    // A call without arguments counts as bad usage: status 2 and a message on standard error,
    // unlike --help, which exits 0.
    const auto none = runTool({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("missing command"), std::string::npos);
}

}  // namespace
