#include <zantoutil/text.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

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
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(zpe::copyBounded(c.text, buffer, c.size), std::strlen(c.copied));
        EXPECT_STREQ(buffer, c.copied);
        for (size_t i = std::strlen(c.copied) + 1; i < sizeof(buffer); ++i) {
            EXPECT_EQ(buffer[i], 'x') << "byte " << i << " written beyond the NUL";
        }
    }
    char untouched = 'x';
    EXPECT_EQ(zpe::copyBounded("abc", &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(zpe::copyBounded("abc", nullptr, 4), 0u);
}

// What a peer said can neither start a line of its own nor reach a terminal as an escape
// sequence, and a quoted backslash cannot pass for an escape of ours.
TEST(QuotePeerTextTest, EscapesControlBytesAndBackslashesAndSaysWhatWasCut) {
    const struct {
        std::string text;
        size_t maxBytes;
        size_t alreadyCut;
        std::string quoted;
    } cases[] = {
        {"plain text", 64, 0, "plain text"},
        {"a\nzantoperfevent monitor: forged\r", 64, 0, "a\\x0azantoperfevent monitor: forged\\x0d"},
        {"\x1b[2J\x7f\t", 64, 0, "\\x1b[2J\\x7f\\x09"},
        {"back\\x0a", 64, 0, "back\\x5cx0a"},
        {std::string("nul\0byte", 8), 64, 0, "nul\\x00byte"},
        {"caf\xc3\xa9 \xff", 64, 0, "caf\xc3\xa9 \xff"},
        {"0123456789", 4, 0, "0123... 6 more bytes"},
        {"0123", 4, 0, "0123"},
        {"0123", 4, 100, "0123... 100 more bytes"},
        {"", 4, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zpe::quotePeerText(c.text, c.maxBytes, c.alreadyCut), c.quoted) << c.text;
    }
}

}  // namespace
