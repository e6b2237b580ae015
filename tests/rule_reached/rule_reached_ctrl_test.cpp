// The rule-reached state within one process: membership, the size policy, creation and
// destruction, and every failure with its lines. The cases between processes are in
// rule_reached_ctrl_processes_test.cpp.
#include <zantoperfevent/rule_reached.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zantoplatform/ztlib.h>
#include "fault/fault.h"
#include "rule_reached/shm_test_support.h"
#include "support/LogCapture.h"

namespace {

using zpe::test::documentInSegment;
using zpe::test::documentOf;
using zpe::test::LogCapture;
using zpe::test::makeSegment;
using zpe::test::query;
using zpe::test::removeSegment;
using zpe::test::ruleReachedLines;
using zpe::test::runInChild;
using zpe::test::update;
using zpe::test::viewSegment;

// Gives a key whose length sets the text length: a document with this one key, {"k...":true}, is
// length + 9 characters long. A key of 54 gives 63 characters, a key of 100 gives 109.
std::string keyOfLength(size_t length) {
    return std::string(length, 'k');
}

// The tests share one segment, the one the library itself uses on this machine, so they can't run
// at the same time as each other or as another user of it. Each test starts from a newly created
// segment with no fault armed, and leaves none behind.
class RuleReachedCtrlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZPlatFaultReset();
        // Creation keeps the size of a segment that already exists, so a leftover has to go first;
        // otherwise a test could start from a size other than 64 bytes.
        removeSegment();
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
    }
    void TearDown() override {
        ZPlatFaultReset();
        removeSegment();
    }
};

TEST_F(RuleReachedCtrlTest, CreationLeavesTheEmptyObjectInA64ByteSegment) {
    const zpe::test::SegmentView view = viewSegment();
    EXPECT_EQ(view.size, 64u);
    // The length is given explicitly so that the terminating NUL is compared too, not only the two
    // braces.
    EXPECT_EQ(view.bytes.substr(0, 3), std::string("{}\0", 3));
}

TEST_F(RuleReachedCtrlTest, MembershipFollowsTheUpdates) {
    struct Update {
        const char* key;
        bool reached;
    };
    struct Case {
        const char* name;
        std::vector<Update> updates;
        std::vector<std::string> members;     // the document afterwards
        std::map<std::string, bool> queries;  // what the query answers afterwards
    };
    const std::vector<Case> cases = {
        {"a key never set is unreached", {}, {}, {{"1_volume1_3_2", false}}},
        {"set", {{"1_volume1_3_2", true}}, {"1_volume1_3_2"}, {{"1_volume1_3_2", true}}},
        {"set then cleared", {{"a", true}, {"a", false}}, {}, {{"a", false}}},
        {"keys differing only in case are different members",
         {{"Rule", true}, {"rule", true}},
         {"Rule", "rule"},
         {{"Rule", true}, {"rule", true}, {"RULE", false}}},
        {"a key set twice is one member", {{"a", true}, {"a", true}}, {"a"}, {{"a", true}}},
        {"clearing an absent key changes nothing",
         {{"b", true}, {"absent", false}},
         {"b"},
         {{"b", true}, {"absent", false}}},
        {"keys are taken verbatim",
         {{" a ", true}, {"a\"b\\", true}},
         {" a ", "a\"b\\"},
         {{" a ", true}, {"a\"b\\", true}, {"a", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Creating over the existing segment resets its text to {}, which separates the cases. Its
        // size may carry over from the case before, so nothing here checks sizes.
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
        LogCapture capture;
        for (const Update& u : c.updates) {
            EXPECT_EQ(update(u.key, u.reached), 0) << u.key;
        }
        // Both sides are compared as documents, so the order of the members and the spacing of the
        // text don't matter.
        EXPECT_EQ(documentInSegment(), documentOf(c.members));
        for (const auto& [key, reached] : c.queries) {
            EXPECT_EQ(query(key), reached) << key;
        }
        // Calls that succeed log nothing, and that includes clearing a key that was absent.
        EXPECT_TRUE(capture.lines().empty());
    }
}

// A mark that the document already holds is written only when the segment's text is not
// the one the library writes for it: that text is put in its place.
TEST_F(RuleReachedCtrlTest, AMarkHeldAlreadyLeavesTheLibrarysTextAndRewritesAnyOther) {
    struct Case {
        const char* text;  // in the segment before
        const char* key;
        bool reached;
        const char* after;
    };
    // The first two texts are already in the compact form and stay. The next two hold the same
    // members but with spaces or a comment, so an update that changes no membership still rewrites
    // them. In the last, the member "b" with the value 1 is kept as it is.
    const std::vector<Case> cases = {
        {R"({"a":true})", "a", true, R"({"a":true})"},
        {R"({"a":true})", "b", false, R"({"a":true})"},
        {R"({ "a" : true })", "a", true, R"({"a":true})"},
        {"{\"a\":true // note\n}", "b", false, R"({"a":true})"},
        {R"({"a":true,"b":1})", "a", true, R"({"a":true,"b":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_GE(makeSegment(64, 0644, c.text), 0);
        EXPECT_EQ(update(c.key, c.reached), 0);
        EXPECT_EQ(viewSegment().text(), c.after);
        EXPECT_EQ(query(c.key), c.reached);
    }
}

// The cases fit one rule: the segment doubles until the text and its NUL fit, and is halved at
// most once per update when they would fill no more than a quarter of it. In 64 bytes, 15 + 1 = 16
// is a quarter and halves it, while 16 + 1 = 17 keeps it. The gap between the two thresholds stops
// a text near a boundary from resizing the segment back and forth.
TEST_F(RuleReachedCtrlTest, SegmentSizeFollowsTheTextLength) {
    struct Step {
        std::string key;
        bool reached;
        size_t textLength;   // the serialised document without its NUL
        size_t segmentSize;  // afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Clearing an absent key leaves the two characters {}, yet each such update halves the segment
    // once. These steps are named after the size they leave, and must run in the order 32, 16, 8.
    // At 8 the 3 bytes needed exceed a quarter, so the size stays.
    const Step shrinkEmpty32{"absent", false, 2, 32};
    const Step shrinkEmpty16{"absent", false, 2, 16};
    const Step shrinkEmpty8{"absent", false, 2, 8};
    const std::vector<Case> cases = {
        {"a 63-byte text with its NUL fills 64 bytes", {{keyOfLength(54), true, 63, 64}}},
        {"a 64-byte text doubles the segment", {{keyOfLength(55), true, 64, 128}}},
        {"a 16-byte text keeps 64 bytes", {{keyOfLength(7), true, 16, 64}}},
        {"a 15-byte text halves the segment", {{keyOfLength(6), true, 15, 32}}},
        {"updates that change nothing halve it down to 8",
         {shrinkEmpty32, shrinkEmpty16, shrinkEmpty8, {"absent", false, 2, 8}}},
        {"a text beyond twice the size doubles until it fits, at once",
         {shrinkEmpty32, shrinkEmpty16, shrinkEmpty8, {keyOfLength(100), true, 109, 128}}},
        {"hysteresis: grown, then shrunk by one halving only",
         {{keyOfLength(55), true, 64, 128}, {keyOfLength(55), false, 2, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh 64-byte segment; the size this process recorded before is stale now.
        removeSegment();
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
        // Mirrors the expected membership, so the document can be checked after each step and not
        // only at the end of a case.
        std::vector<std::string> members;
        for (const Step& step : c.steps) {
            // Stops the test on failure, because the size expected at each later step depends on
            // the size this one leaves.
            ASSERT_EQ(update(step.key, step.reached), 0);
            if (step.reached) {
                members.push_back(step.key);
            } else {
                // Clearing a key that is not in the list removes nothing, just as the update
                // leaves the document unchanged.
                members.erase(std::remove(members.begin(), members.end(), step.key), members.end());
            }
            const zpe::test::SegmentView view = viewSegment();
            EXPECT_EQ(view.text().size(), step.textLength);
            EXPECT_EQ(view.size, step.segmentSize);
            EXPECT_EQ(documentInSegment(), documentOf(members));
            EXPECT_EQ(query(step.key), step.reached);
        }
    }
}

TEST_F(RuleReachedCtrlTest, CreationOpensAndResetsAnExistingSegmentOfAnySize) {
    struct Case {
        size_t size;
        std::string content;
        int result;
    };
    // Creation needs 3 bytes, for {} and its NUL. The texts of 64 and 8 characters fill their
    // segments without any NUL, so creation can't rely on finding one. The segment of 2 bytes is
    // smaller than the size asked for, which the system refuses as an invalid argument.
    const std::vector<Case> cases = {
        {4096, R"({"a":true})", 0},
        {64, std::string(64, 'x'), 0},
        // Left halved by an earlier process and never destroyed.
        {8, R"({"ab":1})", 0},
        // Too small to hold even the empty object.
        {2, "{}", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_GE(makeSegment(c.size, 0644, c.content), 0);
        LogCapture capture;
        ASSERT_EQ(ZANTOPerfEventAllocShm(), c.result);
        if (c.result != 0) {
            EXPECT_EQ(
                ruleReachedLines(capture.linesWithoutNumbers()),
                std::vector<std::string>{
                    "rule_reached_ctrl:N Fail to create the segment, errno: Invalid argument"});
            // After a refused creation there is no reset segment to look at, so the remaining
            // checks apply only to the sizes that work.
            continue;
        }
        // Creation resets the content but neither grows nor shrinks the segment; resizing is left
        // to the updates.
        EXPECT_EQ(viewSegment().size, c.size);
        EXPECT_EQ(viewSegment().text(), "{}");
        EXPECT_EQ(update("r", true), 0);
        EXPECT_TRUE(query("r"));
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST_F(RuleReachedCtrlTest, DestroyingThenCreatingAgainAfterGrowthGivesAUsableSegment) {
    // Each entry such as "2_service_rule_0":true takes 23 characters, so eight of them with 7
    // commas and 2 braces make 193. With the NUL that is more than 128, so the segment has grown
    // past its first size.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(update("2_service_rule_" + std::to_string(i), true), 0);
    }
    ASSERT_GT(viewSegment().size, 64u);
    ASSERT_EQ(ZANTOPerfEventDeallocShm(), 0);
    EXPECT_EQ(viewSegment().shmid, -1);

    ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
    // The grown size is not carried over: a segment created after destruction starts at 64 bytes
    // again.
    EXPECT_EQ(viewSegment().size, 64u);
    EXPECT_FALSE(query("2_service_rule_0"));
    EXPECT_EQ(update("a", true), 0);
    EXPECT_TRUE(query("a"));
}

TEST_F(RuleReachedCtrlTest, FailedCreationLeavesNothingToDestroy) {
    // The system limit applies to new segments and not to opening an existing one, so the one from
    // SetUp has to go or creation would succeed.
    removeSegment();
    {
        // The limit of 32 bytes is below the 64 that creation asks for. The guard lives only in
        // this block, so the limit is back before the destroy call below.
        zpe::test::ShmmaxGuard smallShmmax(32);
        LogCapture capture;
        EXPECT_EQ(ZANTOPerfEventAllocShm(), -1);
        EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()),
                  std::vector<std::string>{
                      "rule_reached_ctrl:N Fail to create the segment, errno: Invalid argument"});
    }
    LogCapture capture;
    // With no segment created, destroying succeeds silently. That differs from destroying a
    // segment twice, which returns -1 and logs a line, as the last case of EachFailureLogsItsLines
    // shows.
    EXPECT_EQ(ZANTOPerfEventDeallocShm(), 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RuleReachedCtrlTest, EachFailureLogsItsLines) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool()> act;  // true when the call gave the expected result
        std::vector<std::string> lines;
        const char* textAfter;  // null: no segment holds the key afterwards
    };
    // The start shared by the two lock failures. Each case adds the rest of the arguments, where
    // the first is 0 for the shared lock and 1 for the exclusive one.
    const std::string lockCall =
        R"(rule_reached_ctrl:N ZTLIBCFileLockTimeByFile("/tmp/zantoperfevent_shm_access.lock", )";
    const std::string noSegment =
        "rule_reached_ctrl:N Fail to create the segment, errno: No such file or directory";
    // A query reports a failure as false and an update as -1, so the log lines are what tells the
    // causes apart. In the lock cases the text must still be {}, which shows that the update wrote
    // nothing without its lock.
    const std::vector<Case> cases = {
        {"query, shared lock not obtained",
         [] { ZPlatFaultSet("ZTLIBCFileLockTimeByFile", 0, 1); },
         [] { return !query("a"); },
         {lockCall + "0, 5, PTR) failed",
          "rule_reached_ctrl:N ShmAccessLockCtrl(PTR, FALSE, TRUE) failed"},
         "{}"},
        {"update, exclusive lock not obtained",
         [] { ZPlatFaultSet("ZTLIBCFileLockTimeByFile", 0, 1); },
         [] { return update("a", true) == -1; },
         {lockCall + "1, 5, PTR) failed",
          "rule_reached_ctrl:N ShmAccessLockCtrl(PTR, TRUE, TRUE) failed"},
         "{}"},
        {"query without a segment",
         removeSegment,
         [] { return !query("a"); },
         {noSegment},
         nullptr},
        {"update without a segment",
         removeSegment,
         [] { return update("a", true) == -1; },
         {noSegment},
         nullptr},
        {"destroying twice",
         [] { ASSERT_EQ(ZANTOPerfEventDeallocShm(), 0); },
         [] { return ZANTOPerfEventDeallocShm() == -1; },
         {"rule_reached_ctrl:N Fail to mark the segment to be destroyed, errno: Invalid "
          "argument"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeSegment();
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
        ZPlatFaultReset();
        c.arrange();
        // Opened after the arranging step, so that only the lines of the call under test are
        // collected.
        LogCapture capture;
        // In a process of its own, which has never taken the lock: this one keeps the
        // lock file open, and takes the lock through the core library only when that fails.
        EXPECT_EQ(runInChild([&c] { return c.act() ? 0 : 1; }), 0);
        EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()), c.lines);
        // Disarms the fault before this process makes an update of its own below.
        ZPlatFaultReset();
        const zpe::test::SegmentView view = viewSegment();
        if (c.textAfter == nullptr) {
            EXPECT_EQ(view.shmid, -1);
        } else {
            EXPECT_EQ(view.text(), c.textAfter);
        }
        // Nothing is left held: the next update gets the lock at once and succeeds.
        if (c.textAfter != nullptr) {
            EXPECT_EQ(update("after", true), 0);
        }
    }
}

// {"a":[[...]]} with the array nested `depth` levels deep.
std::string nestedDocument(size_t depth) {
    // The depth must be at least 1: with 0 the text would be {"a":}, which is not JSON.
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(RuleReachedCtrlTest, ContentThatIsNotAnObjectFailsToParseAndIsLeftAlone) {
    // Valid JSON such as [1,2], "a" or 17 counts as a parse failure too, because the top level
    // must be an object. In the second entry the text ends at its first byte, so the well-formed
    // object behind the NUL is not read.
    const std::vector<std::string> contents = {
        "not json",
        std::string("\0{\"a\":true}", 11),  // empty text
        R"({"a":tru)",
        "[1,2]",
        R"("a")",
        "17",
        std::string(64, '{'),  // no NUL anywhere in the segment
        // Beyond the reader's depth limit, where it throws instead of failing.
        nestedDocument(1100),
        // Numbers beyond a double's range.
        R"({"a":1e400})",
        R"({"a":)" + std::string(400, '9') + "}",
    };
    const std::vector<std::string> parseFailure = {"rule_reached_ctrl:N Fail to parse message"};
    for (const std::string& content : contents) {
        // Shortened because some of the contents run to hundreds or thousands of characters.
        SCOPED_TRACE(content.substr(0, 80));
        // A segment of 64 bytes, or one byte more than a longer text, for its NUL.
        ASSERT_GE(makeSegment(std::max<size_t>(64, content.size() + 1), 0644, content), 0);
        // Takes the whole segment and not only the text up to the NUL, so a write anywhere in it
        // would show.
        const std::string before = viewSegment().bytes;
        {
            LogCapture capture;
            EXPECT_FALSE(query("a"));
            EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()), parseFailure);
        }
        {
            LogCapture capture;
            // Starts as true, so that a call which stored false before returning -1 would be
            // noticed.
            bool reached = true;
            EXPECT_EQ(ZANTOPerfEventRuleReachedQuery("a", &reached), -1);
            EXPECT_TRUE(reached) << "written on failure";
            EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()), parseFailure);
        }
        {
            LogCapture capture;
            EXPECT_EQ(update("a", true), -1);
            EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()), parseFailure);
        }
        EXPECT_EQ(viewSegment().bytes, before);
        // Creation still resets it.
        EXPECT_EQ(ZANTOPerfEventAllocShm(), 0);
        EXPECT_EQ(viewSegment().text(), "{}");
    }
}

TEST_F(RuleReachedCtrlTest, ASegmentBeyondTheCapIsUnparseableUntilCreationReplacesIt) {
    // One page beyond 64 MiB. Its pages are never touched, so it costs no memory.
    const int shmid = makeSegment((size_t{64} << 20) + 4096, 0644, R"({"a":true})");
    ASSERT_GE(shmid, 0);
    {
        LogCapture capture;
        bool reached = false;
        EXPECT_FALSE(query("a"));
        EXPECT_EQ(ZANTOPerfEventRuleReachedQuery("a", &reached), -1);
        EXPECT_EQ(update("b", true), -1);
        // One line for each of the three calls above. The content itself is a valid object, so it
        // is the size alone that makes them fail.
        EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()),
                  std::vector<std::string>(3, "rule_reached_ctrl:N Fail to parse message"));
    }
    EXPECT_EQ(viewSegment().shmid, shmid);
    LogCapture capture;
    EXPECT_EQ(ZANTOPerfEventAllocShm(), 0);
    const zpe::test::SegmentView view = viewSegment();
    // Here creation removes the segment and makes a new one of 64 bytes, while a segment of 4096
    // bytes is reset in place and keeps its size.
    EXPECT_NE(view.shmid, shmid);
    EXPECT_EQ(view.size, 64u);
    EXPECT_EQ(view.text(), "{}");
    EXPECT_EQ(update("b", true), 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RuleReachedCtrlTest, DocumentsNearTheReadersLimitsAreRead) {
    struct Case {
        const char* name;
        std::string content;
        // Being reached depends on the key being present and not on its value: in the first case
        // the value of "a" is a nested array, and the key still counts as reached.
        std::string key;  // reached in the content
    };
    const std::vector<Case> cases = {
        {"nested 900 deep", nestedDocument(900), "a"},
        {"a 1 MiB key", "{\"" + keyOfLength(1 << 20) + "\":true}", keyOfLength(1 << 20)},
        {"a number at a double's edge", R"({"a":1.7976931348623157e308,"b":true})", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(makeSegment(c.content.size() + 1, 0644, c.content), 0);
        LogCapture capture;
        bool reached = false;
        // This call is used because it returns a result apart from the answer; with the plain
        // query a failed read would look like a key that is not reached.
        EXPECT_EQ(ZANTOPerfEventRuleReachedQuery(c.key.c_str(), &reached), 0);
        EXPECT_TRUE(reached);
        // Adding a key writes the whole document out again, so the queries that follow also show
        // that the large or deep content survives being read and written.
        EXPECT_EQ(update("new", true), 0);
        EXPECT_TRUE(query(c.key));
        EXPECT_TRUE(query("new"));
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST_F(RuleReachedCtrlTest, CommentsInTheContentAreNotWrittenBack) {
    // The reader keeps comments with the values. Written back in the compact form, a line
    // comment would lose its line break and swallow the rest of the text.
    const std::vector<std::string> contents = {
        "{\"a\":true // note\n}",
        "// note\n{\"a\":true}",
        "{\"a\":true, // note\n\"c\":true}",
        "/* note */ {\"a\":true}",
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        ASSERT_GE(makeSegment(64, 0644, content), 0);
        // Taken before the update, so it holds the members as they were read from the commented
        // text.
        Json::Value expected = documentInSegment();
        // Without this check, a text that the test's own reader could not parse would make the
        // comparison below meaningless.
        ASSERT_TRUE(expected.isObject());
        expected["b"] = true;
        EXPECT_EQ(update("b", true), 0);
        // Reads the written text again. A line comment left in the compact form would hide the
        // closing brace, and the result would not equal the expected document.
        EXPECT_EQ(documentInSegment(), expected);
        EXPECT_TRUE(query("a"));
    }
}

TEST_F(RuleReachedCtrlTest, FailedReplacementPutsThePreviousStateBack) {
    ASSERT_EQ(update("1_volume1_3_2", true), 0);
    ASSERT_EQ(update("1_volume2_3_2", true), 0);
    const zpe::test::SegmentView before = viewSegment();
    // The limit set below only separates success from failure if the segment is still at 64 bytes.
    // The two keys give a text of 43 characters, which fits.
    ASSERT_EQ(before.size, 64u);
    {
        // Room for the 64-byte segment again, not for its doubling.
        zpe::test::ShmmaxGuard smallShmmax(100);
        LogCapture capture;
        // The new entry adds a comma and 67 characters to the 43, making 111. With the NUL that
        // needs 128 bytes, which is above the limit of 100.
        EXPECT_EQ(update(keyOfLength(60), true), -1);
        EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()),
                  (std::vector<std::string>{
                      "rule_reached_ctrl:N Fail to create the segment, errno: Invalid argument",
                      "rule_reached_ctrl:N Fail to realloc shared memory"}));
    }
    const zpe::test::SegmentView after = viewSegment();
    // The id changes because the old segment is already gone when the larger one is refused. The
    // previous text goes into a new segment of the old size, so an id remembered from before the
    // update no longer names it.
    EXPECT_NE(after.shmid, before.shmid);
    EXPECT_EQ(after.size, 64u);
    EXPECT_EQ(after.text(), before.text());
    EXPECT_TRUE(query("1_volume1_3_2"));
    EXPECT_FALSE(query(keyOfLength(60)));
    // The restored segment is this process's record: updates go on from it.
    EXPECT_EQ(update(keyOfLength(60), true), 0);
    EXPECT_EQ(documentInSegment(), documentOf({"1_volume1_3_2", "1_volume2_3_2", keyOfLength(60)}));
}

// Limits the calling (child) process's address space to what it uses now plus `headroom`
// bytes, so that attaching a larger segment fails.
bool limitAddressSpace(size_t headroom) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    // The first number in statm is the total size of the process's address space, counted in
    // pages.
    if (!(statm >> pages)) {
        return false;
    }
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0) {
        return false;
    }
    // Only the soft limit is lowered; the hard limit stays as getrlimit returned it.
    limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

TEST_F(RuleReachedCtrlTest, SegmentThatCannotBeAttachedFailsEveryCall) {
    constexpr size_t kSegmentSize = 64u << 20;
    ASSERT_GE(makeSegment(kSegmentSize, 0644, std::string("{\"x\":true}\0", 11)), 0);
    LogCapture capture;
    // The limit is set in a child so that it ends with that process and leaves the test's own
    // memory alone.
    EXPECT_EQ(runInChild([] {
                  // Leaves 16 MiB of room for a segment of 64 MiB, so attaching it runs out of
                  // address space while smaller allocations still work.
                  if (!limitAddressSpace(kSegmentSize / 4)) {
                      return 2;
                  }
                  int wrong = 0;
                  wrong += query("x") ? 1 : 0;
                  wrong += update("y", true) == -1 ? 0 : 1;
                  // Creation has to attach the existing segment to reset it, so it fails in the
                  // same way as the query and the update.
                  wrong += ZANTOPerfEventAllocShm() == -1 ? 0 : 1;
                  return wrong;
              }),
              0);
    const std::string attachFailure =
        "rule_reached_ctrl:N Fail to attach the segment to data space, errno: Cannot allocate "
        "memory";
    EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()),
              std::vector<std::string>(3, attachFailure));
    // A failed creation has not reset the content.
    EXPECT_EQ(viewSegment().text(), R"({"x":true})");
}

TEST_F(RuleReachedCtrlTest, QueryTimesOutWhileAnotherProcessHoldsTheExclusiveLock) {
    // One pipe tells this process that the lock is held, the other tells the holder when to let it
    // go.
    zpe::test::Pipe locked;
    zpe::test::Pipe release;
    const pid_t holder = fork();
    if (holder == 0) {
        locked.closeRead();
        // The holder waits for the end of this pipe, so it must close its own write end. Otherwise
        // the close in the test process would never end the wait.
        release.closeWrite();
        // The last attach and detach of the segment before the query are this process's.
        int fd = -1;
        if (update("a", true) != 0 ||
            ZTLIBCFileLockTimeByFile(zpe::test::kLockPath, 1, 5, &fd) == 0 || !locked.signal()) {
            // Leaves at once, without running the exit handlers and buffered output that the child
            // inherited from the test program.
            _exit(1);
        }
        release.wait();
        _exit(ZTLIBCFileUnlockByFile(fd) != 0 ? 0 : 1);
    }
    ASSERT_GT(holder, 0);
    // With this end closed, a holder that dies early ends the wait below instead of leaving it
    // blocked.
    locked.closeWrite();
    release.closeRead();
    ASSERT_TRUE(locked.wait());
    struct shmid_ds before {};
    ASSERT_TRUE(zpe::test::statSegment(before));
    // The system records the process that last attached or detached the segment. It must be the
    // holder now, or the same check after the query would prove nothing.
    ASSERT_EQ(before.shm_lpid, holder);

    LogCapture capture;
    EXPECT_FALSE(query("a"));
    // Kept with the real pointer values, which linesWithoutNumbers replaces by PTR.
    const std::vector<std::string> lines = capture.lines();

    // Closing the write end is the signal: the holder's wait ends and it unlocks. This comes
    // before waitpid, which would otherwise wait for a holder that is itself waiting.
    release.closeWrite();
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(
        ruleReachedLines(capture.linesWithoutNumbers()),
        (std::vector<std::string>{
            R"(rule_reached_ctrl:N ZTLIBCFileLockTimeByFile("/tmp/zantoperfevent_shm_access.lock", 0, 5, PTR) failed)",
            "rule_reached_ctrl:N ShmAccessLockCtrl(PTR, FALSE, TRUE) failed"}));
    // Both lines name the same descriptor variable.
    const std::regex pointer("0x[0-9a-f]+");
    std::vector<std::string> pointers;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, pointer)) {
            pointers.push_back(match.str());
        }
    }
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[0], pointers[1]);
    // The query never attached the segment.
    struct shmid_ds after {};
    ASSERT_TRUE(zpe::test::statSegment(after));
    EXPECT_EQ(after.shm_lpid, holder);
    EXPECT_EQ(after.shm_atime, before.shm_atime);
    // The key was set all along, so the earlier false came from the lock and not from the
    // membership.
    EXPECT_TRUE(query("a"));
}

TEST_F(RuleReachedCtrlTest, AChildForkedWhileAThreadIsInACallCanCall) {
    // Another process holds the exclusive lock for a while, so that a thread's query waits
    // inside its call when the fork comes.
    zpe::test::Pipe locked;
    const pid_t holder = zpe::test::startChild([&locked] {
        locked.closeRead();
        int fd = -1;
        if (ZTLIBCFileLockTimeByFile(zpe::test::kLockPath, 1, 5, &fd) == 0 || !locked.signal()) {
            return 1;
        }
        // The holder keeps the lock for 300 ms and the fork comes about 100 ms after the thread
        // starts, so the thread should still be waiting inside its query at that moment.
        usleep(300 * 1000);
        return ZTLIBCFileUnlockByFile(fd) != 0 ? 0 : 1;
    });
    ASSERT_GT(holder, 0);
    locked.closeWrite();
    ASSERT_TRUE(locked.wait());
    std::thread waiting([] { (void)query("a"); });
    usleep(100 * 1000);
    // The child gets a copy of the memory but only the forking thread. A mutex that the waiting
    // thread held at the fork would stay locked in the child for good, and its update would hang.
    const pid_t child = zpe::test::startChild([] { return update("b", true) == 0 ? 0 : 1; });
    // Joined before the next assertion, which returns from the test on failure; destroying a
    // thread that is still joinable would end the whole program.
    waiting.join();
    ASSERT_GT(child, 0);
    int status = -1;
    // Polls for up to 500 times 10 ms, about 5 seconds, so that a hanging child makes the test
    // fail instead of blocking it.
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        usleep(10 * 1000);
    }
    // Once the loop has reaped the child, kill finds no such process and the status is kept. If
    // the child still exists, the second waitpid returns 0 only while it is running; if it has
    // just finished, it is reaped here and judged by its status.
    if (kill(child, 0) == 0 && waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child hung in its call";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(zpe::test::waitChild(holder), 0);
    EXPECT_TRUE(query("b"));
}

TEST_F(RuleReachedCtrlTest, NullArgumentsAreRefusedWithoutTouchingTheSegment) {
    LogCapture capture;
    bool reached = true;
    EXPECT_FALSE(ZANTOPerfEventIsRuleReached(nullptr));
    EXPECT_EQ(ZANTOPerfEventRuleReachedQuery(nullptr, &reached), -1);
    EXPECT_EQ(ZANTOPerfEventRuleReachedQuery("a", nullptr), -1);
    // Neither refused call that was given this variable or its key wrote to it, so it keeps its
    // first value.
    EXPECT_TRUE(reached);
    EXPECT_EQ(ZANTOPerfEventRuleReachedUpdate(nullptr, true), -1);
    EXPECT_EQ(viewSegment().text(), "{}");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RuleReachedCtrlTest, TheQueryCallTellsAFailureFromNotReached) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int result;
        bool reached;  // when the result is 0
    };
    const std::vector<Case> cases = {
        {"reached", [] { ASSERT_EQ(update("a", true), 0); }, 0, true},
        {"not reached", [] { ASSERT_EQ(update("b", true), 0); }, 0, false},
        {"no segment", removeSegment, -1, false},
        {"lock not obtained", [] { ZPlatFaultSet("ZTLIBCFileLockTimeByFile", 0, 1); }, -1, false},
        {"content not an object", [] { makeSegment(64, 0644, "[]"); }, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeSegment();
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
        c.arrange();
        // Both calls answer alike and log the same lines, each in a process of its own
        // that has never taken the lock (see EachFailureLogsItsLines).
        std::vector<std::string> queryLines;
        {
            LogCapture capture;
            // The child exits with 1 only when the key is reached, so failures and an unset key
            // both give 0 here. Only the log lines and the second call tell them apart.
            EXPECT_EQ(runInChild([] { return query("a") ? 1 : 0; }), c.result == 0 && c.reached);
            queryLines = ruleReachedLines(capture.linesWithoutNumbers());
        }
        ZPlatFaultReset();
        // Arranged afresh for the second call, because a fault may have been used up by the first.
        // Repeating the other steps leaves the same state.
        c.arrange();
        LogCapture capture;
        EXPECT_EQ(runInChild([&c] {
                      // A value that the call must overwrite on success and keep on failure.
                      bool reached = !c.reached;
                      const int result = ZANTOPerfEventRuleReachedQuery("a", &reached);
                      return result == c.result &&
                                     reached == (c.result == 0 ? c.reached : !c.reached)
                                 ? 0
                                 : 1;
                  }),
                  0);
        EXPECT_EQ(ruleReachedLines(capture.linesWithoutNumbers()), queryLines);
        // Lines are logged exactly when the call fails; a key that is simply not reached logs
        // nothing.
        EXPECT_EQ(queryLines.empty(), c.result == 0);
        ZPlatFaultReset();
    }
}

}  // namespace
