/*
 * Checks the text helpers: forEachLine, which hands out the lines of a text one by one, and
 * copyBounded, which fills a fixed buffer with a terminated string.
 */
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

}  // namespace
