// zantoperfevent reached, end to end: each command is a process of its own, as it is for
// the scripts that use the tool, on the segment of the private root's IPC namespace.

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rule_reached/shm_test_support.h"
#include "support/RunTool.h"

namespace {

using zpe::test::parseJson;
using zpe::test::runTool;

// Runs the reached commands as separate processes and checks their exit status, text and JSON.
// What one command leaves for the next lives in the shared memory segment and the rule file, so
// the order of calls within a test matters: init has to come before set, query and list can
// succeed. Some tests also look at the segment directly, to prove that reading commands left it
// alone or to plant content that the tool would not write. The fixture destroys the segment after
// each test.
Json::Value runJson(const std::vector<std::string>& args, int expectedStatus = 0) {
    const auto result = runTool(args);
    EXPECT_EQ(result.status, expectedStatus) << result.err;
    Json::Value value;
    EXPECT_TRUE(parseJson(result.out, value)) << result.out;
    return value;
}

class ReachedCommandTest : public ::testing::Test {
  protected:
    // The result is ignored: a test may have destroyed the segment itself, and the segment would
    // otherwise outlive the processes and reach the next test.
    void TearDown() override { runTool({"reached", "destroy"}); }

    // A fresh store with the system's cpu rule 0__0_0 and memory rule 0__4_0.
    static void storeTwoSystemRules() {
        mkdir("/usr/zanto", 0755);
        mkdir("/usr/zanto/etc", 0755);
        // Rules left by an earlier test would break the checks that the list has exactly two
        // entries.
        unlink("/usr/zanto/etc/zantoperfevent.conf");
        for (const char* resource : {"cpu", "memory"}) {
            const auto added = runTool(
                {"rules", "add", "--type", "system", "--resource", resource, "--threshold", "50"});
            // A failed ASSERT leaves just this helper, which is why callers wrap it in
            // ASSERT_NO_FATAL_FAILURE.
            ASSERT_EQ(added.status, 0) << added.err;
        }
    }
};

TEST_F(ReachedCommandTest, MarksQueriesAndDestroysTheState) {
    const auto before = runTool({"reached", "query", "0__0_0"});
    EXPECT_EQ(before.status, 1);
    EXPECT_NE(before.err.find("no rule-reached segment"), std::string::npos) << before.err;
    // Marking does not create the segment as a side effect; the init below still answers
    // "created".
    EXPECT_EQ(runTool({"reached", "set", "0__0_0"}).status, 1);

    EXPECT_EQ(runJson({"reached", "init", "--json"})["segment"].asString(), "created");
    const auto set = runTool({"reached", "set", "0__0_0"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "0__0_0 reached\n");
    EXPECT_EQ(runTool({"reached", "query", "0__0_0"}).out, "reached\n");
    // A key that names no rule is answered as any key is, with a word that no rule has it.
    const auto unknown = runTool({"reached", "query", "0__0_1"});
    EXPECT_EQ(unknown.out, "not reached\n");
    EXPECT_EQ(unknown.status, 0);
    EXPECT_NE(unknown.err.find("warning: no rule named '0__0_1' in "
                               "/usr/zanto/etc/zantoperfevent.conf"),
              std::string::npos)
        << unknown.err;
    EXPECT_FALSE(runJson({"reached", "query", "0__0_1", "--json"})["rule_exists"].asBool());

    // A second init keeps the state; only --reset clears it.
    EXPECT_EQ(runJson({"reached", "init", "--json"})["segment"].asString(), "kept");
    Json::Value query = runJson({"reached", "query", "0__0_0", "--json"});
    EXPECT_EQ(query["rule"].asString(), "0__0_0");
    // The mark was set before the second init, so it shows that "kept" is true of the content too.
    EXPECT_TRUE(query["reached"].asBool());
    EXPECT_EQ(runJson({"reached", "init", "--reset", "--json"})["segment"].asString(), "reset");
    EXPECT_FALSE(runJson({"reached", "query", "0__0_0", "--json"})["reached"].asBool());

    EXPECT_TRUE(runJson({"reached", "set", "3_web_0_0", "--json"})["reached"].asBool());
    const auto clear = runTool({"reached", "clear", "3_web_0_0"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.out, "3_web_0_0 cleared\n");
    EXPECT_EQ(runTool({"reached", "query", "3_web_0_0"}).out, "not reached\n");

    // Destroying twice is no error: runJson expects status 0 both times, and the word alone tells
    // "destroyed" from "absent".
    EXPECT_EQ(runJson({"reached", "destroy", "--json"})["segment"].asString(), "destroyed");
    EXPECT_EQ(runTool({"reached", "query", "0__0_0"}).status, 1);
    EXPECT_EQ(runJson({"reached", "destroy", "--json"})["segment"].asString(), "absent");
}

TEST_F(ReachedCommandTest, ListsTheRulesWithTheirState) {
    ASSERT_NO_FATAL_FAILURE(storeTwoSystemRules());
    EXPECT_EQ(runTool({"reached", "list"}).status, 1);  // no segment yet
    ASSERT_EQ(runTool({"reached", "init"}).status, 0);
    // Just one of the two rules is marked, so a list that gave both the same state would fail.
    ASSERT_EQ(runTool({"reached", "set", "0__4_0"}).status, 0);

    const Json::Value list = runJson({"reached", "list", "--json"});
    ASSERT_EQ(list.size(), 2u);
    // The cpu rule comes first, as it was added first.
    EXPECT_EQ(list[0]["rule"].asString(), "0__0_0");
    EXPECT_FALSE(list[0]["reached"].asBool());
    EXPECT_EQ(list[1]["rule"].asString(), "0__4_0");
    EXPECT_TRUE(list[1]["reached"].asBool());
    // Every record names what it is about, in the same words as the other commands.
    EXPECT_EQ(list[1]["kind"].asString(), "system");
    // A system rule has no service, so its object is empty, as is the middle part of its name.
    EXPECT_EQ(list[1]["object"].asString(), "");
    EXPECT_EQ(list[1]["resource"].asString(), "memory");
    EXPECT_EQ(list[1]["unit"].asString(), "%");

    const auto table = runTool({"reached", "list"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("RULE"), std::string::npos);
    EXPECT_NE(table.out.find("not reached"), std::string::npos) << table.out;
}

// Another user may read the state: queries and the list only read, whoever asks.
TEST_F(ReachedCommandTest, AnotherUserQueriesAndListsWithoutWriting) {
    ASSERT_NO_FATAL_FAILURE(storeTwoSystemRules());
    ASSERT_EQ(runTool({"reached", "init"}).status, 0);
    ASSERT_EQ(runTool({"reached", "set", "0__0_0"}).status, 0);
    // Size 0 without IPC_CREAT looks up the existing segment and cannot create one.
    const int shmid = shmget(zpe::test::kShmKey, 0, 0);
    ASSERT_GE(shmid, 0);
    // The id, the change time and the bytes are kept from before the other user's calls and
    // compared at the end.
    struct shmid_ds before {};
    ASSERT_EQ(shmctl(shmid, IPC_STAT, &before), 0);
    const std::string bytesBefore = zpe::test::viewSegment().bytes;

    // uid 65534 is "nobody", who owns nothing here.
    auto asNobody = [](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", ZPE_CLI_PATH});
        return zpe::test::runProgram("/usr/bin/setpriv", args);
    };
    const auto reached = asNobody({"reached", "query", "0__0_0"});
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_EQ(reached.out, "reached\n");
    const auto notReached = asNobody({"reached", "query", "0__4_0"});
    EXPECT_EQ(notReached.status, 0) << notReached.err;
    EXPECT_EQ(notReached.out, "not reached\n");
    const auto list = asNobody({"reached", "list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    Json::Value rules;
    ASSERT_TRUE(parseJson(list.out, rules)) << list.out;
    ASSERT_EQ(rules.size(), 2u);
    // Entry 0 is the marked cpu rule and entry 1 the memory rule, the same answers as the two
    // single queries gave.
    EXPECT_TRUE(rules[0]["reached"].asBool());
    EXPECT_FALSE(rules[1]["reached"].asBool());

    // Marking is root's, and the message says so.
    const auto set = asNobody({"reached", "set", "0__4_0"});
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.err.find("permission denied on the rule-reached segment (key 6690, owned by "
                           "uid 0): run as root"),
              std::string::npos)
        << set.err;

    const auto destroy = asNobody({"reached", "destroy"});
    EXPECT_EQ(destroy.status, 1);
    EXPECT_NE(destroy.err.find("cannot destroy the rule-reached segment: it is uid 0's, and only "
                               "its owner or root may destroy it: run as root"),
              std::string::npos)
        << destroy.err;

    struct shmid_ds after {};
    // The same id shows that no command destroyed the segment and made a new one with equal
    // content.
    ASSERT_EQ(shmget(zpe::test::kShmKey, 0, 0), shmid) << "the segment was replaced";
    ASSERT_EQ(shmctl(shmid, IPC_STAT, &after), 0);
    // Linux sets this time on creation and on IPC_SET, not on a plain attach, so reading leaves it
    // unchanged.
    EXPECT_EQ(after.shm_ctime, before.shm_ctime);
    EXPECT_EQ(zpe::test::viewSegment().bytes, bytesBefore);
}

TEST_F(ReachedCommandTest, DestroysASegmentNestedBeyondTheReadersLimit) {
    // The JSON reader throws on this text; the library must turn that into a failure that
    // the tool can handle, not an abort.
    const std::string text = R"({"a":)" + std::string(1100, '[') + std::string(1100, ']') + "}";
    // The text is 5 + 1100 + 1100 + 1 = 2206 bytes, and one more holds the terminating zero. Its
    // 1100 nested arrays exceed JsonCpp's default limit of 1000 levels.
    ASSERT_GE(zpe::test::makeSegment(text.size() + 1, 0644, text), 0);
    const auto query = runTool({"reached", "query", "a"});
    // Whether the query succeeds is left open; it must just end by exiting.
    EXPECT_NE(query.status, -1) << "the tool did not exit: " << query.err;
    const auto destroyed = runTool({"reached", "destroy"});
    EXPECT_EQ(destroyed.status, 0) << destroyed.err;
    // An id of -1 means that there is no segment left.
    EXPECT_EQ(zpe::test::viewSegment().shmid, -1);
}

TEST_F(ReachedCommandTest, RefusesBadUsage) {
    // In order: a missing key, a key too many, an argument that list does not take, an unknown
    // option, an unknown command and no command.
    const std::vector<std::vector<std::string>> calls = {
        {"reached", "set"},       {"reached", "query", "a", "b"},
        {"reached", "list", "x"}, {"reached", "init", "-x"},
        {"reached", "wipe"},      {"reached"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.back());
        const auto result = runTool(call);
        // Bad usage is 2, apart from the 1 of a command that was well formed but failed.
        EXPECT_EQ(result.status, 2);
        // The closing quote is left out because the hint may go on with the command's name.
        EXPECT_NE(result.err.find("Try 'zantoperfevent reached"), std::string::npos) << result.err;
    }
}

}  // namespace
