// The deliveries' outbox on disk: in order across a reopen, bounded with the oldest
// dropped and counted, a corrupt entry set aside while the others go on.

#include "outbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/FdCapture.h"
#include "support/RunTool.h"

namespace {

using zpe::monitor::Outbox;
using zpe::monitor::OutboxLimits;

// Runs an Outbox against a real directory and checks it from two sides: through its own calls, and
// by listing or overwriting the files it keeps there. Entries are small numbered objects, so the
// order and the survivors of a test read as a plain list of integers. The tests share one fixed
// path, which is wiped before each test, so they cannot run at the same time.
constexpr const char* kDir = "/var/lib/zanto/zantoperfevent/outbox/test";

Json::Value entry(int n) {
    Json::Value value(Json::objectValue);
    value["n"] = n;
    return value;
}

// Asks for up to 100 entries, more than any test here pushes, so the result is the whole outbox,
// oldest first.
std::vector<int> numbers(Outbox& outbox) {
    std::vector<int> found;
    for (const Outbox::Entry& e : outbox.front(100)) {
        found.push_back(e.value["n"].asInt());
    }
    return found;
}

// Names starting with a dot are skipped, which leaves out temporary files as well as the
// directory's own links. The sort is needed because readdir promises no order; a directory that
// cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* item = readdir(d)) {
            if (item->d_name[0] != '.') {
                names.push_back(item->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class OutboxTest : public ::testing::Test {
  protected:
    void SetUp() override { zpe::test::runProgram("/bin/rm", {"-rf", kDir}); }
};

TEST_F(OutboxTest, KeepsOrderAcrossAReopenAndRemovesWhatWasDelivered) {
    {
        Outbox outbox(kDir);
        for (int n = 1; n <= 4; ++n) {
            outbox.push(entry(n));
        }
        outbox.remove(outbox.front(1)[0].id);
        EXPECT_EQ(numbers(outbox), (std::vector<int>{2, 3, 4}));
    }
    struct stat status {};
    ASSERT_EQ(stat(kDir, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A write that a crash cut short is left as a temporary file, which the next open drops.
    zpe::test::writeFile(std::string(kDir) + "/.entry.cut", "{\"n\":");
    Outbox reopened(kDir);
    EXPECT_EQ(reopened.size(), 3u);
    reopened.push(entry(5));
    EXPECT_EQ(numbers(reopened), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(filesIn(kDir).size(), 4u);
    // filesIn passes over dot names, so the count above would not notice this leftover.
    EXPECT_EQ(access((std::string(kDir) + "/.entry.cut").c_str(), F_OK), -1);
}

TEST_F(OutboxTest, DropsTheOldestBeyondItsBoundsAndCountsThem) {
    // Eight bytes with the newline, so a limit of twice that holds exactly two entries; every n
    // pushed is a single digit, which keeps the sizes equal.
    const std::string oneEntry = "{\"n\":1}\n";
    const struct {
        const char* what;
        OutboxLimits limits;
        std::vector<int> kept;
    } cases[] = {
        {"count", {3, 1 << 20}, {4, 5, 6}},
        {"bytes", {100, 2 * oneEntry.size()}, {5, 6}},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not per case; without this the second case would open on the
        // first one's entries.
        zpe::test::runProgram("/bin/rm", {"-rf", kDir});
        Outbox outbox(kDir, c.limits);
        for (int n = 1; n <= 6; ++n) {
            outbox.push(entry(n));
        }
        EXPECT_EQ(numbers(outbox), c.kept) << c.what;
        EXPECT_EQ(outbox.dropped(), 6 - c.kept.size()) << c.what;
        EXPECT_EQ(filesIn(kDir).size(), c.kept.size()) << c.what;
        EXPECT_LE(outbox.bytes(), c.limits.maxBytes) << c.what;
    }
}

TEST_F(OutboxTest, SetsACorruptEntryAsideAndGoesOn) {
    {
        Outbox outbox(kDir);
        for (int n = 1; n <= 3; ++n) {
            outbox.push(entry(n));
        }
    }
    const std::vector<std::string> files = filesIn(kDir);
    ASSERT_EQ(files.size(), 3u);
    // The second file is cut-off JSON, the third valid JSON of the wrong type; both must count as
    // corrupt.
    zpe::test::writeFile(std::string(kDir) + "/" + files[1], "{\"n\": 2, tru");
    zpe::test::writeFile(std::string(kDir) + "/" + files[2], "[3]");
    Outbox outbox(kDir);
    // Capture starts after the outbox is opened, so the messages checked below must come from
    // reading the entries.
    const zpe::test::FdCapture err(STDERR_FILENO);
    EXPECT_EQ(numbers(outbox), std::vector<int>{1});
    EXPECT_EQ(outbox.corrupt(), 2u);
    const std::string log = err.text();
    EXPECT_NE(log.find(files[1] + " cannot be read as JSON; set aside as"), std::string::npos)
        << log;
    EXPECT_NE(log.find(files[2] + " is not a JSON object"), std::string::npos) << log;
    EXPECT_EQ(filesIn(std::string(kDir) + "/corrupt"),
              (std::vector<std::string>{files[1], files[2]}));
    outbox.push(entry(4));
    EXPECT_EQ(numbers(outbox), (std::vector<int>{1, 4}));
}

}  // namespace
