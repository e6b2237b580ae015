// One rule's database, through a real rrdcached: the file names that any rule name maps
// to, what an update keeps and a fetch gives back from which tier, and what opening makes
// of files that are not databases of ours.

#include "history_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "errors.h"
#include "history_tiers.h"
#include "rrdcached.h"
#include "support/CorruptHistoryFile.h"

namespace {

using namespace zpe::tools;

const std::string kDir = "/var/lib/zanto/database-test";

class HistoryDatabaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mkdir("/var/lib/zanto", 0755);
        mkdir(kDir.c_str(), 0755);
        daemon = new RrdcachedDaemon(kDir, 300);
        daemon->start(60);
    }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
    }
    void SetUp() override { rrdcached.emplace(daemon->socketPath(), 60); }
    // Sends the updates in one batch, as the monitor does, and returns its errors.
    std::vector<std::pair<size_t, std::string>> update(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line;
        }
        return rrdcached->batch(text, lines.size());
    }
    static RrdcachedDaemon* daemon;
    std::optional<RrdcachedConnection> rrdcached;
    static double now() {
        return std::floor(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
};

RrdcachedDaemon* HistoryDatabaseTest::daemon = nullptr;

TEST_F(HistoryDatabaseTest, HostileRuleNamesGiveSafeDistinctFileNames) {
    const std::string longName(300, 'x');
    const std::vector<std::string> names = {"3_web_0_1",
                                            "3_web/../../etc_0_1",
                                            "..",
                                            ".",
                                            "",
                                            "/",
                                            "a/b",
                                            "a%2Fb",
                                            "a%2fb",
                                            "a.b",
                                            "a%2Eb",
                                            "~",
                                            "%7E",
                                            "line\nbreak",
                                            "tab\tx",
                                            "utf-8 é",
                                            std::string("nul\0x", 5),
                                            "-rf",
                                            longName,
                                            longName + "y",
                                            longName + "%",
                                            std::string(100, 'x') + "/" + longName,
                                            std::string(400, '/')};
    std::set<std::string> files;
    for (const std::string& name : names) {
        const std::string file = historyFileName(name);
        SCOPED_TRACE(file);
        EXPECT_TRUE(files.insert(file).second) << "collision for a name";
        EXPECT_LE(file.size(), 255u);
        EXPECT_NE(file[0], '.');
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.find('\0'), std::string::npos);
        EXPECT_EQ(file.compare(file.size() - 4, 4, ".rrd"), 0);
        // Every one is a file of its own inside the folder.
        const std::string path = kDir + "/" + file;
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        struct stat status {};
        EXPECT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
    }
    EXPECT_EQ(historyFileName("3_web_0_1"), "3_web_0_1.rrd");
    EXPECT_EQ(historyFileName("1_/volume1_0_2"), "1_%2Fvolume1_0_2.rrd");
}

// A value must reach rrdcached as the very double measured, whatever its size, and the
// time to the millisecond.
TEST(HistoryUpdateLineTest, KeepsTheMeasuredDoubleAndTheMillisecond) {
    struct Case {
        double time;
        std::optional<double> value;
        std::optional<bool> reached;
        const char* line;
    };
    const Case cases[] = {
        {1767225600.0, 42.0, true, "UPDATE /h/a.rrd 1767225600.000:42:1\n"},
        {1767225600.1234, 0.1, false, "UPDATE /h/a.rrd 1767225600.123:0.1:0\n"},
        {1767225600.9996, 1.0 / 3.0, true, "UPDATE /h/a.rrd 1767225601.000:0.3333333333333333:1\n"},
        {1767225600.05, 7.0, false, "UPDATE /h/a.rrd 1767225600.050:7:0\n"},
        {1767225600.0, 1e300, std::nullopt, "UPDATE /h/a.rrd 1767225600.000:1e+300:U\n"},
        {1767225600.0, -2.5e-300, true, "UPDATE /h/a.rrd 1767225600.000:-2.5e-300:1\n"},
        {1767225600.0, std::nan(""), true, "UPDATE /h/a.rrd 1767225600.000:U:1\n"},
        {1767225600.0, std::nullopt, std::nullopt, "UPDATE /h/a.rrd 1767225600.000:U:U\n"},
    };
    std::string lines;
    for (const Case& c : cases) {
        const std::string line = historyUpdateLine("/h/a.rrd", c.time, c.value, c.reached);
        EXPECT_EQ(line, c.line);
        if (c.value && std::isfinite(*c.value)) {
            const size_t at = line.find(':') + 1;
            EXPECT_EQ(std::strtod(line.c_str() + at, nullptr), *c.value) << line;
        }
        appendHistoryUpdateLine(lines, "/h/a.rrd", c.time, c.value, c.reached);
    }
    std::string joined;
    for (const Case& c : cases) {
        joined += c.line;
    }
    EXPECT_EQ(lines, joined);
}

TEST_F(HistoryDatabaseTest, UpdatesComeBackFromTheTierThatCoversTheSpan) {
    // 1 s steps for 2 minutes, 10 s steps for an hour.
    const HistoryLayout layout = historyLayout(parseHistoryTiers("check:2m,10s:1h", "t"), 1);
    const std::string path = kDir + "/roundtrip.rrd";
    // On a minute, so that the 10 s rows begin at the steps of the test.
    const double start = std::floor((now() - 660) / 60) * 60;
    createHistoryDatabase(*rrdcached, path, layout, start - 1);
    HistoryFile file = openHistoryFile(*rrdcached, path, true);
    ASSERT_TRUE(file.layout) << file.problem;
    EXPECT_EQ(*file.layout, layout);
    // Ten minutes at one check a second: a value that climbs by 1 a second, reached for
    // the first half of each 10 s, and a minute without values in the middle.
    std::vector<std::string> lines;
    for (int i = 0; i <= 600; ++i) {
        const bool gap = i >= 300 && i < 360;
        lines.push_back(historyUpdateLine(path, start + i,
                                          gap ? std::nullopt : std::optional<double>(i),
                                          std::optional<bool>(i % 10 < 5)));
    }
    EXPECT_TRUE(update(lines).empty());
    // rrdcached holds them: the file's last update, as the writer asks for it, is theirs.
    EXPECT_EQ(openHistoryFile(*rrdcached, path, true).lastUpdate, start + 600);
    // A time not after the last update is refused as a past one, which the writer drops.
    const auto past = update({historyUpdateLine(path, start + 10, 1.0, false)});
    ASSERT_EQ(past.size(), 1u);
    EXPECT_EQ(past[0].first, 1u);
    EXPECT_TRUE(isPastUpdateError(past[0].second)) << past[0].second;

    // The last minute: from the 1 s tier, its maximum its value; the reader sees what
    // rrdcached had not written yet.
    const HistorySeries recent =
        fetchHistory(*rrdcached, path, file.fd, *file.layout, start + 540, start + 600, 0, 720);
    EXPECT_EQ(recent.step, 1);
    ASSERT_EQ(recent.samples.size(), 60u);
    for (const HistorySample& sample : recent.samples) {
        const double i = sample.time - start;
        ASSERT_TRUE(sample.value) << i;
        EXPECT_DOUBLE_EQ(*sample.value, i);
        EXPECT_EQ(sample.maximum, sample.value);
        EXPECT_EQ(sample.reachedAtAll, static_cast<int>(i) % 10 < 5) << i;
    }
    // The ten minutes: only the 10 s tier covers them; the gap is unknown, never 0.
    const HistorySeries all =
        fetchHistory(*rrdcached, path, file.fd, *file.layout, start, start + 600, 0, 720);
    EXPECT_EQ(all.step, 10);
    size_t unknown = 0;
    for (const HistorySample& sample : all.samples) {
        const double end = sample.time - start;
        if (end > 300 && end <= 360) {
            EXPECT_FALSE(sample.value) << end;
            ++unknown;
        } else if (end > 10 && end != 300) {  // the row at 300 misses its last second
            ASSERT_TRUE(sample.value) << end;
            EXPECT_DOUBLE_EQ(*sample.value, end - 4.5);
            EXPECT_DOUBLE_EQ(*sample.maximum, end);
            EXPECT_DOUBLE_EQ(*sample.reachedShare, 0.5);
            EXPECT_TRUE(sample.reachedAtAll);
        }
    }
    EXPECT_EQ(unknown, 6u);
    // At most 20 samples: 30 s each, consolidated from the 10 s rows.
    const HistorySeries bounded =
        fetchHistory(*rrdcached, path, file.fd, *file.layout, start, start + 600, 0, 20);
    EXPECT_EQ(bounded.step, 30);
    EXPECT_LE(bounded.samples.size(), 20u);
}

TEST_F(HistoryDatabaseTest, FilesThatAreNotOursAreNamedNeverFollowed) {
    const HistoryLayout layout = historyLayout(parseHistoryTiers("check:1m", "t"), 1);
    const std::string good = kDir + "/good.rrd";
    createHistoryDatabase(*rrdcached, good, layout, now());
    const std::string foreign = kDir + "/foreign.rrd";
    // A round-robin database of somebody else's, with other series.
    ASSERT_EQ(rrdcached
                  ->command("CREATE " + foreign +
                            " -s 1 -b 1700000000 DS:temperature:GAUGE:10:U:U RRA:AVERAGE:0.5:1:10")
                  .status,
              0);
    const std::string truncated = kDir + "/truncated.rrd";
    const std::string grown = kDir + "/grown.rrd";
    const std::string garbage = kDir + "/garbage.rrd";
    const std::string symbolic = kDir + "/link.rrd";
    const std::string linked = kDir + "/linked.rrd";
    const std::string folder = kDir + "/folder.rrd";
    const std::string fifo = kDir + "/fifo.rrd";
    createHistoryDatabase(*rrdcached, truncated, layout, now());
    ASSERT_EQ(truncate(truncated.c_str(), static_cast<off_t>(historyFileBytes(layout) - 16)), 0);
    createHistoryDatabase(*rrdcached, grown, layout, now());
    ASSERT_EQ(truncate(grown.c_str(), static_cast<off_t>(historyFileBytes(layout) + 16)), 0);
    {
        const int fd = open(garbage.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, "RRD\0garbage", 11), 11);
        close(fd);
    }
    ASSERT_EQ(symlink(good.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(::link(good.c_str(), linked.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        std::string path;
        const char* problem;  // the start of the reason; null for a missing file
    } cases[] = {
        {foreign, "is a round-robin database of other series"},
        {truncated, "is truncated or has bytes beyond its rows"},
        {grown, "is truncated or has bytes beyond its rows"},
        {garbage, "is not a round-robin database"},
        {symbolic, "is a symbolic link"},
        {linked, "has 2 links"},
        {folder, "is not a regular file"},
        {fifo, "is not a regular file"},
        {kDir + "/missing.rrd", nullptr},
    };
    for (const auto& row : cases) {
        for (const bool forWriting : {false, true}) {
            const HistoryFile file = openHistoryFile(*rrdcached, row.path, forWriting);
            EXPECT_FALSE(file.layout) << row.path;
            if (row.problem == nullptr) {
                EXPECT_TRUE(file.missing());
            } else {
                EXPECT_EQ(file.problem.rfind(row.problem, 0), 0u)
                    << row.path << ": " << file.problem;
            }
        }
    }
    // rrdcached was asked about them all and still answers.
    EXPECT_TRUE(rrdcachedAnswers(daemon->socketPath(), 10));
}

// A header whose steps, counts or indexes librrd would divide by or index with never
// reaches rrdcached, which it would kill: not at an open by a reader or the writer, a read,
// or a creation that would carry it over. The file is named, and the daemon answers.
TEST_F(HistoryDatabaseTest, ACorruptHeaderNeverReachesRrdcached) {
    const HistoryLayout layout = historyLayout(parseHistoryTiers("check:1m,10s:1h", "t"), 1);
    ASSERT_EQ(layout.archives.size(), 3u);
    const std::string path = kDir + "/corrupt-header.rrd";
    for (const zpe::test::HeaderCorruption& corruption : zpe::test::headerCorruptions()) {
        SCOPED_TRACE(corruption.what);
        unlink(path.c_str());
        createHistoryDatabase(*rrdcached, path, layout, now() - 100);
        ASSERT_TRUE(zpe::test::corruptHistoryFile(path, corruption, 2, layout.archives.size()));
        for (const bool forWriting : {false, true}) {
            const HistoryFile file = openHistoryFile(*rrdcached, path, forWriting);
            EXPECT_FALSE(file.layout);
            EXPECT_EQ(file.problem.rfind(corruption.problem, 0), 0u) << file.problem;
        }
        try {
            readHistory(*rrdcached, kDir, "corrupt-header", now() - 3600, now(), 0, 720);
            ADD_FAILURE() << "read as a database";
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + " ", 0), 0u) << e.what();
        }
        // Nor is it carried over into a new layout.
        EXPECT_THROW(createHistoryDatabase(*rrdcached, kDir + "/carried.rrd", layout, now(), path),
                     Failure);
    }
    // The librrd inside rrdcached never saw one of them.
    EXPECT_TRUE(rrdcachedAnswers(daemon->socketPath(), 10));
}

TEST_F(HistoryDatabaseTest, MergedStepsAverageOnlyTheRowsThatHoldAValue) {
    // 1 s rows merged into 10 s steps: in each, five rows hold a value and a mark and five
    // are a gap. The gap is unknown: it dilutes neither the average nor the reached share.
    const HistoryLayout layout = historyLayout(parseHistoryTiers("check:10m", "t"), 1);
    const std::string path = kDir + "/gaps.rrd";
    const double start = std::floor((now() - 300) / 10) * 10;
    createHistoryDatabase(*rrdcached, path, layout, start);
    const HistoryFile file = openHistoryFile(*rrdcached, path, true);
    ASSERT_TRUE(file.layout) << file.problem;
    std::vector<std::string> lines;
    for (int i = 1; i <= 100; ++i) {
        const bool gap = (i - 1) % 10 >= 5;
        lines.push_back(historyUpdateLine(path, start + i,
                                          gap ? std::nullopt : std::optional<double>(8),
                                          gap ? std::nullopt : std::optional<bool>(i % 10 == 1)));
    }
    ASSERT_TRUE(update(lines).empty());
    const HistorySeries merged =
        fetchHistory(*rrdcached, path, file.fd, *file.layout, start, start + 100, 10, 720);
    EXPECT_EQ(merged.step, 10);
    ASSERT_EQ(merged.samples.size(), 10u);
    for (const HistorySample& sample : merged.samples) {
        ASSERT_TRUE(sample.value) << sample.time - start;
        EXPECT_DOUBLE_EQ(*sample.value, 8) << sample.time - start;
        EXPECT_DOUBLE_EQ(*sample.maximum, 8) << sample.time - start;
        ASSERT_TRUE(sample.reachedShare) << sample.time - start;
        EXPECT_DOUBLE_EQ(*sample.reachedShare, 0.2) << sample.time - start;
        EXPECT_TRUE(sample.reachedAtAll);
    }
}

}  // namespace
