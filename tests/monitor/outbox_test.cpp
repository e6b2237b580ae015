// The deliveries' outbox: in order across a reopen and a SIGKILL, bounded with the oldest
// dropped and counted, a corrupt line set aside while the others go on, a full disk that
// loses nothing, and a folder that another user could change refused.

#include "outbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errors.h"
#include "support/FdCapture.h"
#include "support/LocalUser.h"
#include "support/RunTool.h"
#include "support/ScratchMount.h"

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

std::vector<Json::Value> entries(int from, int to) {
    std::vector<Json::Value> values;
    for (int n = from; n <= to; ++n) {
        values.push_back(entry(n));
    }
    return values;
}

std::vector<int> numbers(const Outbox& outbox) {
    std::vector<int> found;
    for (const Outbox::Entry& e : outbox.front(100)) {
        found.push_back(e.value["n"].asInt());
    }
    return found;
}

std::string file(const std::string& name) {
    return std::string(kDir) + "/" + name;
}

class OutboxTest : public ::testing::Test {
  protected:
    void SetUp() override { zpe::test::runProgram("/bin/rm", {"-rf", kDir}); }
};

TEST_F(OutboxTest, KeepsOrderAcrossAReopenAndRemovesWhatWasDelivered) {
    {
        Outbox outbox(kDir);
        ASSERT_TRUE(outbox.push(entries(1, 3)));
        ASSERT_TRUE(outbox.push({entry(4)}));
        outbox.remove(outbox.front(1)[0].id);
        outbox.settle();
        EXPECT_EQ(numbers(outbox), (std::vector<int>{2, 3, 4}));
    }
    struct stat status {};
    ASSERT_EQ(stat(kDir, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A write that a crash cut short leaves an incomplete last line, which the next open
    // cuts off.
    const std::string log = zpe::test::readFile(file("log"));
    zpe::test::writeFile(file("log"), log + "9 {\"n\":");
    Outbox reopened(kDir);
    EXPECT_EQ(reopened.size(), 3u);
    EXPECT_EQ(zpe::test::readFile(file("log")), log);
    ASSERT_TRUE(reopened.push({entry(5)}));
    EXPECT_EQ(numbers(reopened), (std::vector<int>{2, 3, 4, 5}));
    // Everything delivered: the checkpoint says so, and the log is emptied.
    for (const Outbox::Entry& e : reopened.front(100)) {
        reopened.remove(e.id);
    }
    reopened.settle();
    EXPECT_EQ(zpe::test::readFile(file("log")), "");
    ASSERT_TRUE(reopened.push({entry(6)}));
    EXPECT_EQ(numbers(Outbox(kDir)), std::vector<int>{6});
}

// An outbox of one file per event, as an earlier release left it, goes into the log in
// the order of its files, and its files go; one that cannot be read is set aside.
TEST_F(OutboxTest, TakesOverTheEntryFilesOfAnEarlierRelease) {
    zpe::test::runProgram("/bin/mkdir", {"-p", kDir});
    chmod(kDir, 0700);
    zpe::test::writeFile(file("00000000000000000007.json"), "{\"n\":7}\n");
    zpe::test::writeFile(file("00000000000000000003.json"), "{\"n\":3}\n");
    zpe::test::writeFile(file("00000000000000000005.json"), "{\"n\": tru");
    zpe::test::writeFile(file(".entry.AbC123"), "{\"n\":");
    const zpe::test::FdCapture err(STDERR_FILENO);
    {
        Outbox outbox(kDir);
        EXPECT_EQ(numbers(outbox), (std::vector<int>{3, 7}));
        EXPECT_EQ(outbox.corrupt(), 1u);
    }
    EXPECT_NE(err.text().find("the entry 00000000000000000005.json cannot be read"),
              std::string::npos)
        << err.text();
    for (const char* name : {"00000000000000000003.json", "00000000000000000005.json",
                             "00000000000000000007.json", ".entry.AbC123"}) {
        EXPECT_EQ(access(file(name).c_str(), F_OK), -1) << name;
    }
    EXPECT_EQ(numbers(Outbox(kDir)), (std::vector<int>{3, 7}));
}

// Once push returns, the events are on disk: a process killed right after loses none.
TEST_F(OutboxTest, APushThatReturnedSurvivesASigkill) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Outbox outbox(kDir);
        outbox.push(entries(1, 2));
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(numbers(Outbox(kDir)), (std::vector<int>{1, 2}));
}

TEST_F(OutboxTest, DropsTheOldestBeyondItsBoundsAndCountsThem) {
    const std::string oneLine = "1 {\"n\":1}\n";
    const struct {
        const char* what;
        OutboxLimits limits;
        std::vector<int> kept;
    } cases[] = {
        {"count", {3, 1 << 20}, {4, 5, 6}},
        {"bytes", {100, 2 * oneLine.size()}, {5, 6}},
    };
    for (const auto& c : cases) {
        zpe::test::runProgram("/bin/rm", {"-rf", kDir});
        {
            Outbox outbox(kDir, c.limits);
            for (int n = 1; n <= 6; ++n) {
                outbox.push({entry(n)});
            }
            EXPECT_EQ(numbers(outbox), c.kept) << c.what;
            EXPECT_EQ(outbox.dropped(), 6 - c.kept.size()) << c.what;
            EXPECT_LE(outbox.bytes(), c.limits.maxBytes) << c.what;
            outbox.settle();
        }
        EXPECT_EQ(numbers(Outbox(kDir, c.limits)), c.kept) << c.what;
    }
}

TEST_F(OutboxTest, SetsACorruptLineAsideAndGoesOn) {
    { Outbox outbox(kDir); }
    zpe::test::writeFile(file("log"),
                         "1 {\"n\":1}\n2 {\"n\": 2, tru\n3 [3]\n\x1b[2J forged\n4 {\"n\":4}\n");
    const zpe::test::FdCapture err(STDERR_FILENO);
    Outbox outbox(kDir);
    EXPECT_EQ(numbers(outbox), (std::vector<int>{1, 4}));
    EXPECT_EQ(outbox.corrupt(), 3u);
    const std::string log = err.text();
    EXPECT_NE(log.find("a line of its log cannot be read (2 {\"n\": 2, tru); set aside in its "
                       "file corrupt"),
              std::string::npos)
        << log;
    // What the file says is quoted: no escape sequence reaches a terminal.
    EXPECT_NE(log.find("(\\x1b[2J forged)"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(zpe::test::readFile(file("corrupt")), "2 {\"n\": 2, tru\n3 [3]\n\x1b[2J forged\n");
    outbox.push({entry(5)});
    EXPECT_EQ(numbers(outbox), (std::vector<int>{1, 4, 5}));
}

// A full disk keeps the events in memory, where they are delivered all the same, counts
// every round that could not write them, says so once, and writes them when space is back.
TEST_F(OutboxTest, AFullDiskKeepsTheEventsAndWritesThemWhenSpaceComesBack) {
    const std::string small = "/var/lib/zanto/zantoperfevent/outbox-small";
    zpe::test::runProgram("/bin/mkdir", {"-p", small});
    ASSERT_EQ(mount("zpe-small", small.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    const std::string dir = small + "/test";
    {
        Outbox outbox(dir);
        ASSERT_TRUE(outbox.push({entry(1)}));
        // The rest of the file system, taken.
        zpe::test::writeSynced(small + "/filler", 1 << 20);
        const zpe::test::FdCapture err(STDERR_FILENO);
        const Json::Value big(std::string(8192, 'x'));
        std::vector<Json::Value> round = entries(2, 3);
        round[1]["pad"] = big;
        EXPECT_FALSE(outbox.push(round));
        EXPECT_FALSE(outbox.push({entry(4)}));
        EXPECT_EQ(numbers(outbox), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(outbox.writeFailures(), 2u);
        EXPECT_EQ(outbox.unwritten(), 3u);
        const std::string log = err.text();
        EXPECT_NE(log.find("cannot write its log: No space left on device; 2 events are kept in "
                           "memory"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("No space left"), log.rfind("No space left")) << log;
        // Nothing half-written stays behind.
        EXPECT_EQ(numbers(Outbox(dir)), std::vector<int>{1});

        unlink((small + "/filler").c_str());
        EXPECT_TRUE(outbox.push({}));
        EXPECT_EQ(outbox.unwritten(), 0u);
        EXPECT_NE(err.text().find("its log is written again"), std::string::npos) << err.text();
    }
    EXPECT_EQ(numbers(Outbox(dir)), (std::vector<int>{1, 2, 3, 4}));
    umount2(small.c_str(), MNT_DETACH);
}

// A folder that another user owns, or may write to, is refused before anything in it is
// opened; in the monitor's own folder, a FIFO or a link in place of a file is refused
// without blocking and without following it.
TEST_F(OutboxTest, RefusesWhatAnotherUserCouldHavePlanted) {
    const zpe::test::LocalUser mallory = zpe::test::localUser("zpe-outbox");
    ASSERT_TRUE(mallory.valid());
    const std::string uid = std::to_string(mallory.uid);
    const struct {
        const char* what;
        const char* setUp;   // as root, in the folder
        const char* asUser;  // then as mallory, in the folder
        std::string refusal;
    } cases[] = {
        {"her folder", "chown zpe-outbox .", "mkfifo log && ln -s /etc corrupt",
         std::string(kDir) + " belongs to user " + uid + " (zpe-outbox)"},
        {"a folder open to all", "chmod 0777 .", "mkfifo log",
         std::string(kDir) + " may be written by other users (mode 777)"},
        {"a FIFO", "mkfifo log", "", "cannot open " + file("log") + ": not a regular file"},
        {"a link", "ln -s /etc/zpe-outbox-planted log", "",
         "cannot open " + file("log") + ": Too many levels of symbolic links"},
        {"her file", "touch log && chown zpe-outbox log", "",
         "cannot open " + file("log") + ": not a regular file of the monitor's user"},
    };
    for (const auto& c : cases) {
        zpe::test::runProgram("/bin/rm", {"-rf", kDir});
        { Outbox made(kDir); }
        unlink(file("log").c_str());
        ASSERT_EQ(std::system(("cd " + std::string(kDir) + " && " + c.setUp).c_str()), 0) << c.what;
        if (*c.asUser != '\0') {
            ASSERT_EQ(zpe::test::runAsUser(mallory, std::string("cd ") + kDir + " && " + c.asUser),
                      0)
                << c.what;
        }
        try {
            Outbox outbox(kDir);
            ADD_FAILURE() << c.what << ": opened";
        } catch (const zpe::tools::Failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
                << c.what << ": " << e.what();
        }
        EXPECT_EQ(access("/etc/zpe-outbox-planted", F_OK), -1) << c.what;
    }
    zpe::test::runProgram("/bin/rm", {"-rf", kDir});
}

}  // namespace
