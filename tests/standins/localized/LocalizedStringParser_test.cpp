/*
 * Runs ParseTexts against a real "strings" file and compares the JSON object it returns with an
 * expected one. The fixture empties the texts folder around each test, writeStrings fills the
 * file, and parse reads it back through a new parser. The tests separate three outcomes: bad lines
 * are skipped while the rest is kept, a missing file or folder gives an empty object, and a file
 * that exists but cannot be read throws.
 */
#include <zantoplatform/localized.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault/fault.h"

namespace {

const std::filesystem::path kTexts = "/usr/zanto/zantoman/webman/texts/enu";

// Text that does not parse is recorded as a test failure, but the value is still returned, so the
// caller's comparison runs as well.
Json::Value parseJson(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

class LocalizedStringParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(kTexts);
        std::filesystem::create_directories(kTexts);
        // The fault test expects a call count of exactly 3, so counts and faults left by an
        // earlier test must be cleared first.
        ZPlatFaultReset();
    }
    void TearDown() override {
        std::filesystem::remove_all(kTexts);
        ZPlatFaultReset();
    }

    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper,
    // not the test that called it. Truncating lets each case of a table replace the text of the
    // one before.
    static void writeStrings(const std::string& text) {
        std::ofstream out(kTexts / "strings", std::ios::trunc | std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good());
    }

    static Json::Value parse() { return ZANTO::NVX::LocalizedStringParser().ParseTexts(kTexts); }
};

TEST_F(LocalizedStringParserTest, ReadsSectionsOfKeysAndSkipsBadLines) {
    struct Case {
        const char* what;
        std::string strings;
        std::string expected;
    };
    // The line is 9008 bytes with its newline. The key after it must still be read, so the parser
    // has to drop the whole long line and resume at the next one.
    const std::string longLine = "long=\"" + std::string(9000, 'x') + "\"\n";
    const std::vector<Case> cases = {
        {"sections and keys", "[a]\nb=\"Bee\"\nc=\"Sea\"\n[d]\ne=\"E\"\n",
         R"({"a": {"b": "Bee", "c": "Sea"}, "d": {"e": "E"}})"},
        {"no file content", "", "{}"},
        {"comments and blank lines", "# top\n\n[a]\n; note\n  \nb=\"B\"\n", R"({"a": {"b": "B"}})"},
        {"blanks around names, keys and values", "  [ a ]  \n  b  =  \"B c\"  \n",
         R"({"a": {"b": "B c"}})"},
        {"CRLF line ends", "[a]\r\nb=\"B\"\r\n", R"({"a": {"b": "B"}})"},
        {"no end of line at the end", "[a]\nb=\"B\"", R"({"a": {"b": "B"}})"},
        {"key with colons, value with = and quotes", "[x]\ny:z=\"a=b \\\"q\\\"\"\n",
         R"({"x": {"y:z": "a=b \"q\""}})"},
        {"escapes", "[a]\nb=\"1\\n2\\t3\\\\4\"\n", R"({"a": {"b": "1\n2\t3\\4"}})"},
        {"unquoted and empty values", "[a]\nb=plain text\nc=\nd=\"\"\n",
         R"({"a": {"b": "plain text", "c": "", "d": ""}})"},
        {"keys before any section are dropped", "b=\"B\"\n[a]\nc=\"C\"\n", R"({"a": {"c": "C"}})"},
        {"a malformed header drops its keys", "[a]\nb=\"B\"\n[broken\nc=\"C\"\n[d]\ne=\"E\"\n",
         R"({"a": {"b": "B"}, "d": {"e": "E"}})"},
        {"bad key lines", "[a]\nno equals sign\n=\"no key\"\nb=\"unterminated\nc=\"C\"\n",
         R"({"a": {"c": "C"}})"},
        {"the last of a repeated key, sections merged",
         "[a]\nb=\"1\"\n[c]\n[a]\nb=\"2\"\nd=\"D\"\n", R"({"a": {"b": "2", "d": "D"}, "c": {}})"},
        {"a line over the bound is skipped", "[a]\n" + longLine + "b=\"B\"\n",
         R"({"a": {"b": "B"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeStrings(c.strings);
        EXPECT_EQ(parse(), parseJson(c.expected));
    }
}

TEST_F(LocalizedStringParserTest, AMissingFolderOrFileGivesAnEmptyObject) {
    // JsonCpp compares types too, so a null value would not pass for the empty object.
    EXPECT_EQ(parse(), Json::Value(Json::objectValue));
    std::filesystem::remove_all(kTexts);
    EXPECT_EQ(parse(), Json::Value(Json::objectValue));
    EXPECT_EQ(ZANTO::NVX::LocalizedStringParser().ParseTexts(""), Json::Value(Json::objectValue));
}

TEST_F(LocalizedStringParserTest, AFileThatCannotBeReadThrows) {
    // A folder in the file's place exists but has no readable content, which must be told apart
    // from a missing file.
    std::filesystem::create_directories(kTexts / "strings");
    EXPECT_THROW(parse(), std::runtime_error);
}

TEST_F(LocalizedStringParserTest, AnInjectedFaultThrowsAndCallsAreCounted) {
    writeStrings("[a]\nb=\"B\"\n");
    // With these arguments the first call succeeds, the second throws and the third succeeds
    // again; the throwing call is counted too.
    ZPlatFaultSet("ParseTexts", 1, 1);
    EXPECT_EQ(parse(), parseJson(R"({"a": {"b": "B"}})"));
    EXPECT_THROW(parse(), std::runtime_error);
    EXPECT_EQ(parse(), parseJson(R"({"a": {"b": "B"}})"));
    EXPECT_EQ(ZPlatCallCount("ParseTexts"), 3);
}

TEST_F(LocalizedStringParserTest, AnOversizedFileIsCutAtALineEnd) {
    // The bound is 4 MiB: "early" lies well before it, "cut" straddles it, "late" lies after.
    constexpr size_t kBound = size_t{4} * 1024 * 1024;
    std::string text = "[a]\nearly=\"E\"\n";
    const std::string filler = "# " + std::string(1000, '-') + "\n";
    // Stopping 100 bytes short leaves a pad of more than 48 dashes below, so its unsigned length
    // cannot wrap below zero.
    while (text.size() + filler.size() < kBound - 100) {
        text += filler;
    }
    // Pad with one more comment so that the next line begins 50 bytes before the bound.
    text += "#" + std::string(kBound - 50 - text.size() - 2, '-') + "\n";
    text += "cut=" + std::string(100, 'c') + "\n";  // unquoted: a cut value would still parse
    ASSERT_GT(text.size(), kBound);
    text += "late=\"L\"\n";
    writeStrings(text);
    EXPECT_EQ(parse(), parseJson(R"({"a": {"early": "E"}})"));
}

}  // namespace
