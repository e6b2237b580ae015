/*
 * Checks zpe::readFileBounded on real files: what it returns at, below and above its byte cap
 * under the three OverCap choices, and which error it reports for paths it cannot read. The cases
 * run with and without a stat buffer, and they preset the outputs so that a failed call which
 * changed them would show.
 */
#include <zantoutil/read_file.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using zpe::OverCap;

const char* const kPath = "/tmp/read_file_test.txt";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the reader opens it.
void writeFile(const std::string& content) {
    std::ofstream(kPath, std::ios::binary | std::ios::trunc) << content;
}

// Above the reader's first buffer, so that the buffer grows before the cap is reached.
std::string manyLines() {
    std::string text;
    while (text.size() < 40000) {
        text += "line " + std::to_string(text.size()) + "\n";
    }
    return text;
}

struct CapCase {
    const char* what;
    std::string content;
    // A file of exactly this size is not over the cap: the 8-byte sample with cap 8 keeps its
    // unfinished last line "ef" even under kCutAtLastLine, while cap 7 drops the partial "e".
    size_t maxBytes;
    OverCap overCap;
    int error;         // 0 for success
    std::string text;  // on success
};

// Each row runs with and without the file's status asked: the size then sizes the buffer
// and, under kFail, refuses an oversized file before it is read.
TEST(ReadFileBoundedTest, AppliesItsCapAsTheCallerAsks) {
    const std::string big = manyLines();
    const size_t cut = 20000;
    // Searching back from index cut - 1 finds the last line break within the first 20000 bytes;
    // the + 1 keeps that break in the result.
    const std::string bigCut = big.substr(0, big.rfind('\n', cut - 1) + 1);
    const CapCase cases[] = {
        {"exactly the cap, fail", "ab\ncd\nef", 8, OverCap::kFail, 0, "ab\ncd\nef"},
        {"exactly the cap, prefix", "ab\ncd\nef", 8, OverCap::kKeepPrefix, 0, "ab\ncd\nef"},
        {"exactly the cap, cut", "ab\ncd\nef", 8, OverCap::kCutAtLastLine, 0, "ab\ncd\nef"},
        {"one over, fail", "ab\ncd\nef", 7, OverCap::kFail, EFBIG, ""},
        {"one over, prefix", "ab\ncd\nef", 7, OverCap::kKeepPrefix, 0, "ab\ncd\ne"},
        {"one over, cut", "ab\ncd\nef", 7, OverCap::kCutAtLastLine, 0, "ab\ncd\n"},
        {"cap on a line break, cut", "ab\ncd\nef", 6, OverCap::kCutAtLastLine, 0, "ab\ncd\n"},
        {"no line break in the cap", "ab\ncd\nef", 2, OverCap::kCutAtLastLine, 0, ""},
        {"zero cap, empty file", "", 0, OverCap::kFail, 0, ""},
        {"zero cap, fail", "a", 0, OverCap::kFail, EFBIG, ""},
        {"empty file", "", 16, OverCap::kCutAtLastLine, 0, ""},
        {"grown buffer, under the cap", big, 100000, OverCap::kFail, 0, big},
        {"grown buffer, over, fail", big, cut, OverCap::kFail, EFBIG, ""},
        {"grown buffer, over, prefix", big, cut, OverCap::kKeepPrefix, 0, big.substr(0, cut)},
        {"grown buffer, over, cut", big, cut, OverCap::kCutAtLastLine, 0, bigCut},
    };
    for (const CapCase& c : cases) {
        writeFile(c.content);
        for (const bool withStat : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withStat ? ", with status" : ""));
            std::string text = "untouched";
            struct stat st {};
            // No real file has this size, so a status written by a failing call would be noticed
            // below.
            st.st_size = -1;
            const int error =
                zpe::readFileBounded(kPath, c.maxBytes, c.overCap, text, withStat ? &st : nullptr);
            EXPECT_EQ(error, c.error);
            if (c.error != 0) {
                // The error is returned and also left in errno, and callers may use either.
                EXPECT_EQ(errno, c.error);
                EXPECT_EQ(text, "untouched");
                EXPECT_EQ(st.st_size, -1);
                continue;
            }
            EXPECT_EQ(text, c.text);
            if (withStat) {
                EXPECT_EQ(st.st_size, static_cast<off_t>(c.content.size()));
            }
        }
    }
    unlink(kPath);
}

// A directory can be opened for reading on Linux but not read, so the EISDIR row covers a failure
// other than a missing path.
TEST(ReadFileBoundedTest, ReportsTheErrnoOfAFileThatCannotBeRead) {
    const struct {
        const char* path;
        int error;
    } cases[] = {
        {"/tmp/read_file_test.missing", ENOENT},
        {"/tmp", EISDIR},
    };
    for (const auto& c : cases) {
        for (const bool withStat : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (withStat ? ", with status" : ""));
            std::string text = "untouched";
            struct stat st {};
            EXPECT_EQ(
                zpe::readFileBounded(c.path, 16, OverCap::kFail, text, withStat ? &st : nullptr),
                c.error);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(text, "untouched");
        }
    }
}

}  // namespace
