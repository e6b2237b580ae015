#include <zantoutil/text.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies each view into a string of its own; the callback returns nothing here, so the walk goes
// on to the end.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    zpe::forEachLine(text, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(ForEachLineTest, SplitsAtLineBreaksAndDropsACarriageReturnAtTheEnd) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    // A final line break ends the last line and opens no empty one, and a single carriage return
    // is dropped: "a\r\r\n" keeps its first.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r", {"a"}},
        {"a\rb\n", {"a\rb"}},
        {"a\r\r\n", {"a\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(linesOf(c.text), c.lines);
    }
}

TEST(ForEachLineTest, StopsWhenTheCallReturnsFalse) {
    std::vector<std::string> seen;
    zpe::forEachLine("a\nstop\nc\n", [&seen](std::string_view line) {
        seen.emplace_back(line);
        return line != "stop";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

TEST(CopyBoundedTest, CutsToTheBufferAndTerminates) {
    struct Case {
        const char* text;
        size_t size;
        const char* copied;
    };
    const Case cases[] = {
        {"abc", 8, "abc"}, {"abc", 4, "abc"}, {"abcd", 4, "abc"}, {"abc", 1, ""}, {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.size));
        char buffer[8];
        // The fill makes a missing NUL, or a byte written after it, visible.
        std::memset(buffer, 'x', sizeof(buffer));
        // The result is the length copied, not the source's: "abcd" into 4 bytes gives 3.
        EXPECT_EQ(zpe::copyBounded(c.text, buffer, c.size), std::strlen(c.copied));
        EXPECT_STREQ(buffer, c.copied);
        for (size_t i = std::strlen(c.copied) + 1; i < sizeof(buffer); ++i) {
            EXPECT_EQ(buffer[i], 'x') << "byte " << i << " written beyond the NUL";
        }
    }
    // With size 0 there is no room even for the NUL, so nothing may be written.
    char untouched = 'x';
    EXPECT_EQ(zpe::copyBounded("abc", &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(zpe::copyBounded("abc", nullptr, 4), 0u);
}

// What another party wrote, quoted for a log line or a terminal: each control character
// and each byte that is not text visible, the rest as it is, and no more than the bound.
TEST(QuoteForLogTest, EscapesWhatCouldDriveATerminalAndKeepsTheRest) {
    struct Case {
        std::string text;
        size_t maxBytes;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain text", 1024, "plain text"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", 1024,
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"500\nzantoperfevent monitor: forged\r\n", 1024,
         "500\\nzantoperfevent monitor: forged\\r\\n"},
        {"\x1b[31mred\x1b[0m\t\x7f", 1024, "\\x1b[31mred\\x1b[0m\\t\\x7f"},
        {std::string("nul\0byte", 8), 1024, "nul\\x00byte"},
        // C1 controls in their UTF-8 form: U+009B is a CSI to many terminals.
        {"\xc2\x9b"
         "2J \xc2\xa0",
         1024, "\\xc2\\x9b2J \xc2\xa0"},
        // Bytes that are not UTF-8: stray, overlong, a surrogate, a cut sequence.
        {"\xff \xc0\xaf \xed\xa0\x80 \xe2\x82", 1024,
         "\\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
        {"a\\b", 1024, "a\\\\b"},
        {"abcdef", 4, "abcd... (2 more bytes)"},
        // A character that the bound would split is escaped byte by byte, not cut.
        {"ab\xc3\xa9", 3, "ab\\xc3... (1 more byte)"},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(zpe::quoteForLog(c.text, c.maxBytes), c.quoted);
    }
}

// What the caller read but did not keep (a program's flood of output) is counted in the
// summary of the cut.
TEST(QuoteForLogTest, CountsWhatTheCallerAlreadyCut) {
    EXPECT_EQ(zpe::quoteForLog("0123", 4, 100), "0123... (100 more bytes)");
    EXPECT_EQ(zpe::quoteForLog("0123456789", 4, 10), "0123... (16 more bytes)");
    EXPECT_EQ(zpe::quoteForLog("0123", 4, 0), "0123");
}

}  // namespace
