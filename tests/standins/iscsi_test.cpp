/*
 * Writes a tab-separated statistics file and checks which of its lines GetZantoiscsitopInfoStructs
 * turns into records. A line holds a name, a target and four unsigned counters. The call returns
 * one array and stores the number of records through its argument. All tests share one fixed path
 * and first write or remove the file, so they must not run at the same time.
 */
#include <zantoplatform/iscsi.h>

#include <errno.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kStatsPath = "/var/lib/zanto/iscsi/iscsitop.stats";

// Replaces what an earlier test left. The stream is a temporary, so the text is flushed and closed
// before the function returns.
void writeStats(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(kStatsPath).parent_path());
    std::ofstream(kStatsPath, std::ios::trunc | std::ios::binary) << text;
}

struct FreeRecords {
    // The records come as one block that is released with free, so the default delete of
    // unique_ptr would be wrong.
    void operator()(ZANTO_ISCSITOP_INFO* records) const { free(records); }
};
using Records = std::unique_ptr<ZANTO_ISCSITOP_INFO, FreeRecords>;

std::vector<std::string> namesOf(const ZANTO_ISCSITOP_INFO* records, int count) {
    std::vector<std::string> names;
    // A count still at -1 would turn into a huge size_t and make reserve throw.
    names.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        names.emplace_back(records[i].szLunName);
    }
    return names;
}

TEST(IscsiStatsTest, ReadsEveryWellFormedLineAndSkipsTheRest) {
    struct Line {
        std::string text;
        const char* acceptedAs;  // null: skipped
    };
    // Limits come in pairs: 41 characters of name pass and 42 don't, 293 of target pass and 294
    // don't, and 2^64 - 1 is the largest counter. The target may be empty, the name may not.
    const std::vector<Line> lines = {
        {"# name target counters", nullptr},
        {"", nullptr},
        {"plain\tiqn.t:1\t1\t2\t3\t4", "plain"},
        {"no-target\t\t1\t2\t3\t4", "no-target"},
        {"crlf\tt\t1\t2\t3\t4\r", "crlf"},
        {"max\tt\t18446744073709551615\t0\t0\t0", "max"},
        {std::string(41, 'n') + "\tt\t1\t2\t3\t4", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"long-target\t" + std::string(293, 't') + "\t1\t2\t3\t4", "long-target"},
        {std::string(42, 'n') + "\tt\t1\t2\t3\t4", nullptr},
        {"too-long-target\t" + std::string(294, 't') + "\t1\t2\t3\t4", nullptr},
        {"\tt\t1\t2\t3\t4", nullptr},
        {"five\tt\t1\t2\t3", nullptr},
        {"seven\tt\t1\t2\t3\t4\t5", nullptr},
        {"negative\tt\t-1\t2\t3\t4", nullptr},
        {"plus\tt\t+1\t2\t3\t4", nullptr},
        {"trailing\tt\t1a\t2\t3\t4", nullptr},
        {"empty-counter\tt\t\t2\t3\t4", nullptr},
        {"blank\tt\t 1\t2\t3\t4", nullptr},
        {"overflow\tt\t18446744073709551616\t2\t3\t4", nullptr},
        {"spaces t 1 2 3 4", nullptr},
        {"last\tt\t5\t6\t7\t8", "last"},  // no final newline
    };
    std::string text;
    std::vector<std::string> expected;
    for (const Line& line : lines) {
        // Comparing addresses finds the last line; this works because the loop variable refers to
        // the vector's own element.
        text += line.text + (&line == &lines.back() ? "" : "\n");
        if (line.acceptedAs != nullptr) {
            expected.emplace_back(line.acceptedAs);
        }
    }
    writeStats(text);

    int count = -1;
    Records records(GetZantoiscsitopInfoStructs(&count));
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(namesOf(records.get(), count), expected);

    // Skipped lines leave no gaps, so "plain" is record 0, "crlf" 2 and "max" 3.
    const ZANTO_ISCSITOP_INFO& plain = records.get()[0];
    EXPECT_STREQ(plain.szTarget, "iqn.t:1");
    EXPECT_EQ(plain.u64ReadThroughput, 1u);
    EXPECT_EQ(plain.u64WriteThroughput, 2u);
    EXPECT_EQ(plain.u64ReadLatency, 3u);
    EXPECT_EQ(plain.u64WriteLatency, 4u);
    EXPECT_STREQ(records.get()[2].szTarget, "t");  // the CR is not part of the line
    EXPECT_EQ(records.get()[3].u64ReadThroughput, 18446744073709551615u);
}

TEST(IscsiStatsTest, AFileBeyondTheCapIsCutAfterItsLastWholeLine) {
    // The stand-in reads at most 4 MiB. "cut" straddles that bound: read up to the bound it
    // would say 1234 where the file says 123456.
    constexpr size_t kCap = size_t{4} * 1024 * 1024;
    const std::string first = "first\tt\t1\t2\t3\t4\n";
    const std::string cut = "cut\tt\t1\t2\t3\t123456\n";
    std::string text = first;
    // The line is 19 bytes long, so it starts 16 bytes before the cap and its last three bytes
    // fall behind it.
    const size_t fillTo = kCap - (cut.size() - 3);  // the bound falls before "56\n"
    while (text.size() < fillTo) {
        const size_t room = fillTo - text.size();
        // A full filler line is 80 bytes. The last one takes exactly the room left, from 1 to 80
        // bytes, so the size lands on fillTo.
        text += room > 80 ? "#" + std::string(78, '-') + "\n" : std::string(room - 1, '#') + "\n";
    }
    ASSERT_EQ(text.size(), fillTo);
    writeStats(text + cut + "after\tt\t1\t2\t3\t4\n");

    int count = -1;
    Records records(GetZantoiscsitopInfoStructs(&count));
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(namesOf(records.get(), count), std::vector<std::string>{"first"});
}

TEST(IscsiStatsTest, AnEmptySourceIsAnArrayOfNoRecords) {
    writeStats("# no LUN yet\n");
    int count = -1;
    Records records(GetZantoiscsitopInfoStructs(&count));
    // An array without records is still not null, which keeps null as the sign of failure.
    EXPECT_NE(records, nullptr);
    EXPECT_EQ(count, 0);
}

TEST(IscsiStatsTest, AMissingSourceFailsAndLeavesTheCountAlone) {
    std::filesystem::remove(kStatsPath);
    int count = 77;
    // Cleared after the removal, so that ENOENT can only come from the call under test.
    errno = 0;
    EXPECT_EQ(GetZantoiscsitopInfoStructs(&count), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(count, 77);
}

}  // namespace
