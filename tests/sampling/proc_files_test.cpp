// The parsers of a process's /proc files, on literal texts: no /proc of a made-up process is
// needed. The samplers' tests read the real files of real processes.

#include "sampling/proc_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A process name may itself hold spaces, newlines and parentheses, so only the last parenthesis
// can end it. Stopping at the first one in "7 (x) R 1 2 3) S" would give the name "x" and shift
// every later field.
TEST(ParseStatRecordTest, NameRunsToTheLastParenthesisAndRecordsThatLackFieldsGiveNothing) {
    const struct {
        const char* record;
        bool parsed;
        const char* name;
        // User plus system time, the 14th and 15th fields of the record: 100 + 50 gives 150 in the
        // first case.
        uint64_t cpuTicks;
    } cases[] = {
        {"4242 (sh) S 1 4242 4242 0 -1 4194560 300 0 0 0 100 50 0 0 20 0 1 0 1000 10000 200\n",
         true, "sh", 150},
        {"7 (x) R 1 2 3) S 1 7 7 0 -1 0 0 0 0 0 9 1\n", true, "x) R 1 2 3", 10},
        {"7 (two\nlines) 9) S 1 7 7 0 -1 0 0 0 0 0 2 3\n", true, "two\nlines) 9", 5},
        {"7 (abcdefghijklmnopqrstuvwxyz0123456789) S 1 7 7 0 -1 0 0 0 0 0 1 1\n", true,
         "abcdefghijklmnopqrstuvwxyz01234", 2},  // kept to kStatNameMaxBytes
        {"4242 (sh) S 1 4242 4242 0 -1 4194560 300 0 0 0 100\n", false, "", 0},   // no stime
        {"4242 sh S 1 4242 4242 0 -1 4194560 300 0 0 0 100 50\n", false, "", 0},  // no name
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // Values that no case expects from a parse, so a rejected record that still changes either
        // field is noticed.
        zpe::StatRecord record{"kept", 7};
        EXPECT_EQ(zpe::parseStatRecord(c.record, record), c.parsed);
        EXPECT_EQ(record.name, c.parsed ? c.name : "kept");
        EXPECT_EQ(record.cpuTicks, c.parsed ? c.cpuTicks : 7u);
    }
}

// The figure is summed over the mappings: 4 + 12 gives 16. Pss_Dirty, SwapPss and Pss_Anon must
// not add to it, and a text without a Pss line gives 0.
TEST(ParseSmapsPssKilobytesTest, OnlyPssLinesCount) {
    const struct {
        const char* smaps;
        uint64_t kilobytes;
    } cases[] = {
        {"00400000-00401000 r-xp 00000000 08:01 12 /bin/sh\n"
         "Rss:                   8 kB\n"
         "Pss:                   4 kB\n"
         "Pss_Dirty:             4 kB\n"
         "SwapPss:               2 kB\n"
         "7ffd0000-7ffd2000 rw-p 00000000 00:00 0 [stack]\n"
         "Pss:                  12 kB\n"
         "Pss_Anon:             12 kB\n",
         16},
        {"00400000-00401000 r-xp 00000000 08:01 12 /bin/sh\nRss:   8 kB\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smaps);
        EXPECT_EQ(zpe::parseSmapsPssKilobytes(c.smaps), c.kilobytes);
    }
}

TEST(ParseIoBytesTest, KeysMatchAtTheStartOfTheLineOnly) {
    // Both start at values unlike the expected ones, so an output left unwritten fails the test.
    uint64_t readBytes = 1;
    uint64_t writeBytes = 2;
    // "cancelled_write_bytes" contains "write_bytes"; a match anywhere in the line could report
    // 12288 in place of 8192.
    zpe::parseIoBytes(
        "rchar: 5\nwchar: 6\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 8192\n"
        "cancelled_write_bytes: 12288\n",
        readBytes, writeBytes);
    EXPECT_EQ(readBytes, 4096u);
    EXPECT_EQ(writeBytes, 8192u);
}

}  // namespace
