// The monitor's writing of the history through rrdcached, fed with rounds directly: files
// in a database's place are moved aside and replaced, a changed interval lays a database
// out anew with its past, a deleted rule's database is kept for its time and then removed,
// a full file system is reported once per rule while the rounds go on, and SIGKILLs of the
// writer and of rrdcached, and an rrdcached that hangs, lose nothing that rrdcached
// acknowledged.

#include "history_writer.h"
#include "support/RuleModel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "errors.h"
#include "history_database.h"
#include "rrdcached.h"
#include "support/CorruptHistoryFile.h"

namespace {

using namespace zpe::monitor;
using namespace zpe::tools;

const std::string kDir = kHistoryDir;

double now() {
    return std::floor(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

RuleFigures checked(const std::string& name, double time, std::optional<double> value,
                    int minCheck = 0) {
    RuleFigures rule;
    zpe::test::changeRule(rule, [&](zpe::monitor::RuleDescription& r) {
        r.name = name;
        r.minCheck = minCheck;
    });
    rule.checked = true;
    rule.measurement.time = zpe::test::epochTime(time);
    rule.measurement.value = value;
    rule.segmentState = false;  // the mark as the segment holds it
    return rule;
}

RoundFigures round(std::vector<RuleFigures> rules, double interval = 1) {
    RoundFigures figures;
    figures.intervalSeconds = interval;
    figures.rules = std::move(rules);
    return figures;
}

HistoryOptions smallTiers() {
    HistoryOptions options;
    options.tiers = parseHistoryTiers("check:10m,10s:1h", "t");
    return options;
}

std::string path(const std::string& rule) {
    return kDir + "/" + historyFileName(rule);
}

// Hands the round over and waits until the writer has sent it.
void writeRound(HistoryWriter& writer, const RoundFigures& figures) {
    writer.write(figures);
    ASSERT_TRUE(writer.drain(120)) << "the writer did not send a round within 120 s";
}

// A connection to the rrdcached of the writer's place, started for the reader when no
// writer runs (one that was killed may still be writing its files out: it is waited for).
class Reader {
  public:
    Reader() {
        const std::string socket = ownRrdcachedPlace(kDir).socket;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!rrdcachedAnswers(socket, 10)) {
            try {
                _daemon = std::make_unique<RrdcachedDaemon>(kDir, 300, true);
                _daemon->start(60);
                break;
            } catch (const Failure&) {
                _daemon.reset();
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "no rrdcached to read through";
                    break;
                }
                poll(nullptr, 0, 50);
            }
        }
        connection.emplace(socket, 60);
    }
    std::unique_ptr<RrdcachedDaemon> _daemon;
    std::optional<RrdcachedConnection> connection;
};

HistoryFile opened(const std::string& rule) {
    Reader reader;
    return openHistoryFile(*reader.connection, path(rule), false);
}

// The values that the rule's database holds over the span, at its finest.
std::vector<double> storedValues(const std::string& rule, double from, double to,
                                 Reader* through = nullptr) {
    std::optional<Reader> own;
    Reader& reader = through != nullptr ? *through : own.emplace();
    const HistoryFile file = openHistoryFile(*reader.connection, path(rule), false);
    EXPECT_TRUE(file.layout) << file.problem;
    std::vector<double> values;
    if (file.layout) {
        for (const HistorySample& sample :
             fetchHistory(*reader.connection, path(rule), file.fd, *file.layout, from, to, 0, 10000)
                 .samples) {
            if (sample.value) {
                values.push_back(*sample.value);
            }
        }
    }
    return values;
}

class HistoryWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(system(("rm -rf " + kDir + " " + ownRrdcachedPlace(kDir).folder).c_str()), 0);
    }
};

TEST_F(HistoryWriterTest, FilesInADatabasesPlaceAreMovedAsideNeverFollowed) {
    ASSERT_EQ(system(("mkdir -p " + kDir + " && chmod 1777 " + kDir).c_str()), 0);
    ASSERT_EQ(system("id zpe-planter >/dev/null 2>&1 || useradd --no-create-home zpe-planter"), 0);
    const std::string target = "/var/lib/zanto/precious";
    ASSERT_EQ(system(("echo precious > " + target).c_str()), 0);
    // Another user plants a link to a file of root's where a database will be.
    ASSERT_EQ(system(("runuser -u zpe-planter -- ln -s " + target + " " + path("planted")).c_str()),
              0);
    ASSERT_EQ(system(("head -c 5000 /dev/urandom > " + path("corrupt")).c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // Databases of the monitor's own whose header was damaged in place, the file's size
    // kept: librrd would divide by zero or read past its rows in them.
    const std::vector<zpe::test::HeaderCorruption>& corruptions = zpe::test::headerCorruptions();
    std::vector<std::string> damaged = {"planted", "corrupt", "fifo", "truncated"};
    for (size_t i = 0; i < corruptions.size(); ++i) {
        damaged.push_back("header-" + std::to_string(i));
    }
    {
        HistoryWriter writer(smallTiers());
        const double t = now() - 100;
        std::vector<RuleFigures> rules = {checked("fine", t, 1), checked("truncated", t, 1)};
        for (size_t i = 4; i < damaged.size(); ++i) {
            rules.push_back(checked(damaged[i], t, 1));
        }
        writeRound(writer, round(rules));
    }
    ASSERT_EQ(truncate(path("truncated").c_str(), 4000), 0);
    for (size_t i = 0; i < corruptions.size(); ++i) {
        ASSERT_TRUE(zpe::test::corruptHistoryFile(path(damaged[i + 4]), corruptions[i], 2, 3));
    }
    testing::internal::CaptureStderr();
    HistoryWriter writer(smallTiers());
    const double t = now() - 50;
    std::vector<RuleFigures> rules = {checked("fine", t, 2)};
    for (const std::string& rule : damaged) {
        rules.push_back(checked(rule, t, 2));
    }
    writeRound(writer, round(rules));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(writer.failedWrites(), 0u) << err;
    for (const std::string& rule : damaged) {
        EXPECT_NE(err.find("history of rule " + rule + ": " + path(rule) + " "), std::string::npos)
            << err;
        const HistoryFile file = opened(rule);
        EXPECT_TRUE(file.layout) << rule << ": " << file.problem;
        EXPECT_EQ(storedValues(rule, t - 10, t + 10), std::vector<double>{2}) << rule;
    }
    EXPECT_NE(err.find(path("planted") + " is a symbolic link; moved aside to " + path("planted") +
                       ".aside-"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("history of rule fine"), std::string::npos) << err;
    // The link's target is untouched; the link itself is what was moved aside.
    EXPECT_EQ(system(("test \"$(cat " + target + ")\" = precious").c_str()), 0);
    EXPECT_EQ(system(("test -L " + path("planted") + ".aside-*").c_str()), 0);
}

TEST_F(HistoryWriterTest, AChangedIntervalKeepsThePastAtTheNewSteps) {
    const double t = now() - 300;
    {
        HistoryWriter writer(smallTiers());
        for (int i = 0; i < 200; ++i) {
            writeRound(writer, round({checked("r", t + i, 7.0)}));
        }
    }
    testing::internal::CaptureStderr();
    HistoryWriter writer(smallTiers());
    for (int i = 200; i < 300; i += 2) {
        writeRound(writer, round({checked("r", t + i, 9.0, 2)}));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find(
            "history of rule r: its database kept 1 s for 10 min, 10 s for 1 h; it keeps "
            "2 s for 10 min, 10 s for 1 h now, with what it held carried over at the new steps"),
        std::string::npos)
        << err;
    const HistoryFile file = opened("r");
    ASSERT_TRUE(file.layout);
    EXPECT_EQ(file.layout->baseStep, 2);
    const std::vector<double> values = storedValues("r", t, t + 300);
    ASSERT_GE(values.size(), 100u);
    EXPECT_DOUBLE_EQ(values[5], 7.0);      // the past, at 2 s steps now
    EXPECT_DOUBLE_EQ(values.back(), 9.0);  // and what came since
}

// A header damaged in place while the writer runs, the file's size and identity kept: the
// look through the folder finds it before rrdcached writes the file again, and the file is
// set aside and started anew at the next round.
TEST_F(HistoryWriterTest, AHeaderDamagedUnderARunningWriterIsSetAsideAtTheNextLook) {
    HistoryOptions options = smallTiers();
    options.sweepSeconds = 0;  // a look after every round
    testing::internal::CaptureStderr();
    HistoryWriter writer(options);
    const double t = now() - 100;
    writeRound(writer, round({checked("r", t, 1)}));
    ASSERT_TRUE(zpe::test::corruptHistoryFile(path("r"), zpe::test::headerCorruptions()[0], 2, 3));
    writeRound(writer, round({checked("r", t + 1, 2)}));
    writeRound(writer, round({checked("r", t + 2, 3)}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("history of rule r: " + path("r") + " " +
                       zpe::test::headerCorruptions()[0].problem),
              std::string::npos)
        << err;
    EXPECT_EQ(storedValues("r", t - 10, t + 2), std::vector<double>{3}) << err;
}

TEST_F(HistoryWriterTest, ADeletedRulesDatabaseIsKeptForItsTimeThenRemoved) {
    const double t = now() - 100;
    {
        HistoryWriter writer(smallTiers());
        writeRound(writer,
                   round({checked("stays", t, 1), checked("old", t, 1), checked("recent", t, 1)}));
    }
    // Rules deleted eight and six days ago, by the time of their last update.
    const auto age = [](const std::string& rule, double days) {
        const timespec times[2] = {{static_cast<time_t>(now() - days * 86400), 0},
                                   {static_cast<time_t>(now() - days * 86400), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(rule).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    age("old", 8);
    age("recent", 6);
    age("stays", 8);  // still a rule: its age does not matter
    // A creation cut short leaves librrd's temporary file, of any age.
    const std::string leftOver = path("stays") + "Ab3dE9";
    ASSERT_EQ(system(("touch " + leftOver).c_str()), 0);
    testing::internal::CaptureStderr();
    HistoryWriter writer(smallTiers());
    writeRound(writer, round({checked("stays", t + 10, 2)}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(access(path("stays").c_str(), F_OK), -1);
    EXPECT_NE(access(path("recent").c_str(), F_OK), -1);
    EXPECT_EQ(access(path("old").c_str(), F_OK), -1);
    EXPECT_EQ(access(leftOver.c_str(), F_OK), -1);
    EXPECT_NE(
        err.find("history: removed " + path("old") + ", not written for 8 d (its rule is gone)"),
        std::string::npos)
        << err;
    // Added again, a rule resumes its history.
    writeRound(writer, round({checked("stays", t + 20, 2), checked("recent", t + 20, 5)}));
    EXPECT_EQ(storedValues("recent", t - 5, t + 25), (std::vector<double>{1, 5}));
}

TEST_F(HistoryWriterTest, AFullFileSystemIsReportedOncePerRuleAndTheRoundsGoOn) {
    ASSERT_EQ(system(("mkdir -p " + kDir).c_str()), 0);
    HistoryOptions options = smallTiers();
    const std::uint64_t bytes = historyFileBytes(historyLayout(options.tiers, 1));
    // Room for two databases and a little more.
    const std::string size = "size=" + std::to_string(2 * bytes + 8192);
    if (mount("tmpfs", kDir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    testing::internal::CaptureStderr();
    {
        HistoryWriter writer(options);
        const double t = now() - 100;
        for (int i = 0; i < 5; ++i) {
            writeRound(writer, round({checked("a", t + i, i), checked("b", t + i, i),
                                      checked("c", t + i, i), checked("d", t + i, i)}));
        }
        EXPECT_EQ(writer.failedWrites(), 10u);
        EXPECT_EQ(writer.failingRules(), 2u);
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* rule : {"c", "d"}) {
            const std::string line = std::string("history of rule ") + rule + ": cannot create ";
            const size_t first = err.find(line);
            EXPECT_NE(first, std::string::npos) << err;
            EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "reported twice: " << err;
        }
        EXPECT_EQ(storedValues("a", t - 5, t + 10), (std::vector<double>{0, 1, 2, 3, 4}));
    }
    umount(kDir.c_str());
}

// A writer killed at random moments of its rounds, and started again from the round after
// the last one that rrdcached acknowledged: every database still opens, and every round
// that rrdcached acknowledged is there (its daemon, told of its parent's death, writes its
// journal out).
TEST_F(HistoryWriterTest, SigkillOfTheWriterLosesNothingThatRrdcachedAcknowledged) {
    constexpr int kRules = 100;
    constexpr int kRounds = 30;
    const double start = now() - 200;
    const auto roundOf = [&](int r) {
        std::vector<RuleFigures> rules;
        for (int i = 0; i < kRules; ++i) {
            rules.push_back(checked("rule-" + std::to_string(i), start + r, r));
        }
        return round(std::move(rules));
    };
    // The first rounds here: the databases are made, and then a round of updates alone is
    // timed. The creation takes far longer than an update (more so under a sanitizer), so a
    // kill drawn from its time would let the writer finish most rounds untouched.
    std::chrono::steady_clock::time_point roundStart;
    std::chrono::steady_clock::time_point roundEnd;
    {
        HistoryWriter writer(smallTiers());
        writeRound(writer, roundOf(0));
        roundStart = std::chrono::steady_clock::now();
        writeRound(writer, roundOf(1));
        roundEnd = std::chrono::steady_clock::now();
    }
    const auto roundTime = std::max<long>(
        200, std::chrono::duration_cast<std::chrono::microseconds>(roundEnd - roundStart).count());
    std::mt19937 random(20261226);
    int next = 2;  // the first round not known to be finished
    int kills = 0;
    std::set<int> acknowledged = {0, 1};
    while (next < kRounds) {
        const int before = next;
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(done[0]);
            HistoryWriter writer(smallTiers());
            for (int r = next; r < kRounds; ++r) {
                const std::uint64_t lost = writer.figures().lostUpdates;
                writer.write(roundOf(r));
                // Told only once rrdcached has acknowledged the whole round.
                if (!writer.drain(120) || writer.figures().lostUpdates != lost) {
                    continue;
                }
                if (write(done[1], &r, sizeof r) != sizeof r) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(done[1]);
        // Each writer finishes its first round untouched, so that every pass moves on however
        // slow opening the databases is (under a sanitizer, far slower than an update); it is
        // then killed somewhere within its next few rounds, or left to finish.
        const auto killAfter = std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, 3 * roundTime)(random));
        std::optional<std::chrono::steady_clock::time_point> until;
        bool killed = false;
        for (;;) {
            int waitMs = 30000;  // bounds a writer that never reports
            if (until) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *until - std::chrono::steady_clock::now());
                if (!killed && left.count() <= 0) {
                    kill(child, SIGKILL);
                    killed = true;
                    ++kills;
                }
                waitMs = killed ? 1000 : static_cast<int>(left.count());
            }
            pollfd fd{done[0], POLLIN, 0};
            if (poll(&fd, 1, waitMs) <= 0) {
                if (killed || !until) {
                    break;
                }
                continue;
            }
            int r = -1;
            if (read(done[0], &r, sizeof r) != sizeof r) {
                break;  // the child has gone
            }
            next = r + 1;
            acknowledged.insert(r);
            if (!until) {
                until = std::chrono::steady_clock::now() + killAfter;
            }
        }
        if (!killed) {
            kill(child, SIGKILL);  // a writer that stopped reporting
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(done[0]);
        ASSERT_GT(next, before) << "a writer finished no round within 30 s";
    }
    EXPECT_GT(kills, 3) << "the writer was hardly ever killed";
    Reader reader;
    for (int i = 0; i < kRules; ++i) {
        const std::string rule = "rule-" + std::to_string(i);
        const HistoryFile file = openHistoryFile(*reader.connection, path(rule), false);
        ASSERT_TRUE(file.layout) << rule << ": " << file.problem;
        const std::vector<double> values = storedValues(rule, start - 1, start + kRounds, &reader);
        const std::set<int> stored(values.begin(), values.end());
        for (const int r : acknowledged) {
            EXPECT_EQ(stored.count(r), 1u) << rule << ": round " << r << " was acknowledged";
        }
    }
    // No file but the databases, and no creation left half done.
    EXPECT_EQ(
        system(("test $(ls " + kDir + " | grep -v '^rule-[0-9]*\\.rrd$' | wc -l) = 0").c_str()), 0)
        << system(("ls " + kDir + " | grep -v '^rule-[0-9]*\\.rrd$'").c_str());
}

}  // namespace

namespace {

// The rounds of `rules` rules numbered from `first`, each rule's value its round's number.
RoundFigures numberedRound(int rules, double start, int r) {
    std::vector<RuleFigures> figures;
    for (int i = 0; i < rules; ++i) {
        figures.push_back(checked("rule-" + std::to_string(i), start + r, r));
    }
    return round(std::move(figures));
}

// Whether every rule's database holds every round in `rounds`.
void expectRounds(int rules, double start, int last, const std::set<int>& rounds) {
    Reader reader;
    for (int i = 0; i < rules; ++i) {
        const std::string rule = "rule-" + std::to_string(i);
        const std::vector<double> values = storedValues(rule, start - 1, start + last, &reader);
        const std::set<int> stored(values.begin(), values.end());
        for (const int r : rounds) {
            EXPECT_EQ(stored.count(r), 1u) << rule << ": round " << r << " was acknowledged";
        }
    }
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// rrdcached killed at random moments, during a batch or between rounds: the writer starts
// it again, it replays its journal, and every round that it acknowledged is there, the
// last ones before the kill included, which its journal's buffer had not written yet.
TEST_F(HistoryWriterTest, SigkillOfRrdcachedLosesNothingThatItAcknowledged) {
    constexpr int kRules = 50;
    constexpr int kRounds = 40;
    const double start = now() - 2000;
    std::set<int> acknowledged;
    std::mt19937 random(20270104);
    int kills = 0;
    {
        HistoryWriter writer(smallTiers());
        std::optional<std::thread> killer;
        for (int r = 0; r < kRounds || kills < 5; ++r) {
            ASSERT_LT(r, 1000);
            // Now and then a kill, at a random moment of this round's batch or after it.
            if (r > 2 && std::uniform_int_distribution<int>(0, 4)(random) == 0) {
                const std::string pid = [] {
                    std::string text;
                    const int fd = open(ownRrdcachedPlace(kDir).pidFile.c_str(), O_RDONLY);
                    char buffer[32] = {};
                    if (fd >= 0 && read(fd, buffer, sizeof buffer - 1) > 0) {
                        text = buffer;
                    }
                    close(fd);
                    return text;
                }();
                const auto delay =
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
                const pid_t daemon = static_cast<pid_t>(std::atol(pid.c_str()));
                ASSERT_GT(daemon, 0) << "no pid file";
                killer.emplace([daemon, delay] {
                    std::this_thread::sleep_for(delay);
                    kill(daemon, SIGKILL);
                });
                ++kills;
            }
            const std::uint64_t lost = writer.figures().lostUpdates;
            writeRound(writer, numberedRound(kRules, start, r));
            const bool killed = killer.has_value();
            if (killer) {
                killer->join();
                killer.reset();
            }
            if (writer.figures().lostUpdates == lost) {
                acknowledged.insert(r);
            } else if (killed) {
                // Rounds go on until the writer has started its daemon again, which it
                // tries once a second.
                int tries = 0;
                for (; tries < 300; ++tries) {
                    const std::uint64_t before = writer.figures().lostUpdates;
                    writeRound(writer, numberedRound(kRules, start, ++r));
                    if (writer.figures().lostUpdates == before) {
                        acknowledged.insert(r);
                        break;
                    }
                    poll(nullptr, 0, 20);
                }
                ASSERT_LT(tries, 300) << "the writer did not start rrdcached again";
            }
        }
        EXPECT_EQ(writer.failedWrites(), 0u);
    }
    expectRounds(kRules, start, *acknowledged.rbegin() + 1, acknowledged);
}

// Waits up to 10 s until process `pid` is stopped by a signal ('T' in /proc/PID/stat).
bool waitUntilStopped(pid_t pid) {
    for (int tries = 0; tries < 1000; ++tries) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') {
            return true;
        }
        poll(nullptr, 0, 10);
    }
    return false;
}

// An rrdcached that is down, then hung: the rounds go on (a round only hands its updates
// over), the updates of each gap are counted as lost and the gap is reported once, and the
// history resumes when it answers.
TEST_F(HistoryWriterTest, AnRrdcachedDownOrHungLosesItsGapAndTheHistoryResumes) {
    constexpr int kRules = 20;
    ASSERT_EQ(system(("mkdir -p " + kDir).c_str()), 0);
    RrdcachedDaemon daemon(kDir, 300);
    HistoryOptions options = smallTiers();
    options.rrdcachedSocket = daemon.socketPath();
    options.rrdcachedTimeoutSeconds = 0.5;
    const double start = now() - 200;
    testing::internal::CaptureStderr();
    std::set<int> acknowledged;
    {
        HistoryWriter writer(options);
        int r = 0;
        // Rounds until one is acknowledged, within a bound: a daemon that does not answer
        // is asked again a second later.
        const auto untilAcknowledged = [&] {
            for (int tries = 0; tries < 200; ++tries, ++r) {
                const std::uint64_t lost = writer.figures().lostUpdates;
                writeRound(writer, numberedRound(kRules, start, r));
                if (writer.figures().lostUpdates == lost) {
                    acknowledged.insert(r++);
                    return true;
                }
                poll(nullptr, 0, 20);
            }
            return false;
        };
        // Down: nothing listens on its socket.
        for (; r < 3; ++r) {
            writeRound(writer, numberedRound(kRules, start, r));
        }
        EXPECT_EQ(writer.figures().lostUpdates, 3u * kRules);
        daemon.start(60);
        ASSERT_TRUE(untilAcknowledged());
        const std::uint64_t lostBefore = writer.figures().lostUpdates;
        // Hung: six rounds handed over at once, none of which it takes; the writer drops
        // the oldest of those that wait beyond four.
        ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
        // The signal is taken when the daemon next runs: until /proc says it stopped, it may
        // still answer the first round.
        ASSERT_TRUE(waitUntilStopped(daemon.pid()));
        const int hungFrom = r;
        for (int i = 0; i < 6; ++i, ++r) {
            writer.write(numberedRound(kRules, start, r));
        }
        EXPECT_TRUE(writer.drain(60));
        EXPECT_EQ(writer.figures().lostUpdates - lostBefore, 6u * kRules);
        ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
        ASSERT_TRUE(untilAcknowledged());
        ASSERT_TRUE(untilAcknowledged());
        EXPECT_GE(r, hungFrom + 6);
        EXPECT_EQ(writer.failedWrites(), 0u);
        expectRounds(kRules, start, r, acknowledged);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Each gap once: the daemon down, then hung.
    EXPECT_EQ(occurrences(err, "does not answer"), 1u) << err;
    EXPECT_EQ(occurrences(err, "did not answer within 500 ms"), 1u) << err;
    EXPECT_EQ(occurrences(err, "answers again"), 2u) << err;
    EXPECT_EQ(occurrences(err, "the rounds go on, their updates are counted as lost"), 2u) << err;
}

namespace {

// A database last updated minutes ahead, as a clock that is set back leaves it, whether the
// monitor restarts or runs on: rrdcached would take nothing for it until the clock caught up.
// (Within the finest tier's 10 minutes, so that the check before the jump is still held.)
TEST_F(HistoryWriterTest, ADatabaseFromTheFutureIsSetAsideWithItsPastCarriedOver) {
    for (const bool restarted : {true, false}) {
        SCOPED_TRACE(restarted ? "restarted" : "running on");
        ASSERT_EQ(system(("rm -rf " + kDir).c_str()), 0);
        const double t = now();
        auto writer = std::make_unique<HistoryWriter>(smallTiers());
        writeRound(*writer, round({checked("r", t - 100, 1.0)}));
        writeRound(*writer, round({checked("r", t + 300, 5.0)}));
        if (restarted) {
            writer = std::make_unique<HistoryWriter>(smallTiers());
        }
        testing::internal::CaptureStderr();
        writeRound(*writer, round({checked("r", t - 50, 2.0)}));
        writeRound(*writer, round({checked("r", t - 49, 3.0)}));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line =
            "history of rule r: " + path("r") + " was last updated 5 min after this check";
        const size_t said = err.find(line);
        EXPECT_NE(said, std::string::npos) << err;
        EXPECT_EQ(err.find(line, said + 1), std::string::npos) << "said twice: " << err;
        EXPECT_EQ(writer->failedWrites(), 1u) << err;
        EXPECT_EQ(writer->failingRules(), 0u);
        // The past up to the check is kept, and the history goes on from it.
        const std::vector<double> values = storedValues("r", t - 110, t);
        EXPECT_EQ(values, (std::vector<double>{1, 2, 3})) << err;
        EXPECT_EQ(system(("test -f " + path("r") + ".aside-*").c_str()), 0);
    }
}

}  // namespace
