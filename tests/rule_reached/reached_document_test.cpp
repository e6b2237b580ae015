// The document a process keeps: its one-pass serialiser against the JSON library's writer,
// the byte comparison that decides whether it still holds, and the values of a document
// that another writer made.
#include "rule_reached/reached_document.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <string>
#include <vector>

#include <zantoutil/json.h>

namespace {

using zpe::rule_reached::ReachedDocument;
using zpe::rule_reached::ShmAttachment;
using zpe::rule_reached::writeReachedDocument;
using KeySet = std::set<std::string, std::less<>>;

// Builds the expected text independently of the code under test: one member set to true for each
// key. The explicit objectValue matters for an empty set, since a default Json::Value is null and
// would not be written as an object.
std::string jsonLibraryText(const KeySet& keys) {
    Json::Value root(Json::objectValue);
    for (const std::string& key : keys) {
        root[key] = true;
    }
    return zpe::toString(root);
}

// A segment of exactly `bytes`, in memory of its own (the attachment guard's detach of it
// is refused by the system and changes nothing).
struct FakeSegment {
    explicit FakeSegment(std::string bytes) : storage(std::move(bytes)) {}
    std::string storage;
    // Points into storage rather than copying it, so this object must outlive the attachment. The
    // size counts only the bytes given, so a terminating NUL is part of the segment only if the
    // caller put it there.
    ShmAttachment attachment() { return ShmAttachment(storage.data(), storage.size()); }
};

// Adds the NUL that ends the text in a segment. The segment is destroyed on return, so the later
// checks also need the document to hold its own copy of the text.
ReachedDocument loaded(const std::string& text) {
    FakeSegment segment(text + std::string(1, '\0'));
    ReachedDocument document;
    EXPECT_TRUE(document.load(segment.attachment())) << text;
    return document;
}

TEST(ReachedDocumentTest, WritesWhatTheJsonLibraryWrites) {
    KeySet everyByte;
    // Zero is left out here; the case with an embedded NUL below covers it. The counter is an int
    // because an 8-bit one could never reach 256 and end the loop.
    for (int byte = 1; byte < 256; ++byte) {
        everyByte.insert(std::string("k") + static_cast<char>(byte));
    }
    // The explicit length 6 keeps the bytes after the embedded NUL, which a plain literal would
    // lose.
    const std::vector<KeySet> cases = {
        {},
        {"1_volume1_3_2"},
        {"b", "a", "ab", "B", ""},
        {"quote\"", "back\\slash", "line\nbreak", "tab\t", std::string("nul\0in", 6)},
        {"caf\xc3\xa9", "\xe2\x82\xac", "\xff\xfe not UTF-8", "del\x7f"},
        {std::string(5000, 'k')},
        everyByte,
    };
    for (const KeySet& keys : cases) {
        SCOPED_TRACE(keys.size());
        EXPECT_EQ(writeReachedDocument(keys), jsonLibraryText(keys));
    }
}

TEST(ReachedDocumentTest, AChangedTextIsTheOneTheJsonLibraryWouldWrite) {
    struct Case {
        const char* text;
        const char* key;
        bool reached;
        KeySet after;
    };
    // The first three cases insert before, between and after the existing keys; the next three set
    // a key already there, clear one, and clear one that is absent. The last two cross the
    // boundary between an empty and a non-empty object.
    const std::vector<Case> cases = {
        {R"({"b":true,"d":true})", "a", true, {"a", "b", "d"}},
        {R"({"b":true,"d":true})", "c", true, {"b", "c", "d"}},
        {R"({"b":true,"d":true})", "e", true, {"b", "d", "e"}},
        {R"({"b":true,"d":true})", "b", true, {"b", "d"}},
        {R"({"b":true,"d":true})", "b", false, {"d"}},
        {R"({"b":true,"d":true})", "x", false, {"b", "d"}},
        {"{}", "a", true, {"a"}},
        {R"({"a":true})", "a", false, {}},
        // Written by hand: blanks, escapes, a comment.
        {"{ \"\\u0041\" : true, // note\n \"b\":true }", "c", true, {"A", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.key);
        ReachedDocument document = loaded(c.text);
        // The new text is made first, then passed to apply with the same key and flag, so that the
        // document's text and its keys move together.
        std::string text = document.textWith(c.key, c.reached);
        EXPECT_EQ(text, jsonLibraryText(c.after));
        document.apply(c.key, c.reached, text);
        EXPECT_EQ(document.text(), text);
        for (const std::string& key : c.after) {
            EXPECT_TRUE(document.contains(key)) << key;
        }
        EXPECT_EQ(document.contains(c.key), c.reached);
    }
}

// Expected texts are spelled out because jsonLibraryText can only write true. A member counts as
// reached with the value 1 too, and the last check shows that the applied "d" survives a further
// change.
TEST(ReachedDocumentTest, ValuesOfAnotherWriterAreKept) {
    ReachedDocument document = loaded(R"({"a":1,"b":{"x":[2]},"c":true})");
    EXPECT_TRUE(document.contains("a"));
    const std::string text = document.textWith("d", true);
    EXPECT_EQ(text, R"({"a":1,"b":{"x":[2]},"c":true,"d":true})");
    document.apply("d", true, text);
    EXPECT_EQ(document.textWith("a", false), R"({"b":{"x":[2]},"c":true,"d":true})");
}

TEST(ReachedDocumentTest, HoldsOnlyWhileTheSegmentHoldsTheSameBytes) {
    const std::string text = R"({"a":true})";
    const ReachedDocument document = loaded(text);
    struct Case {
        const char* name;
        std::string bytes;
        bool matches;
    };
    // The text is 10 bytes, so a match needs a NUL at offset 10, and what follows it is ignored.
    // With a comma there, or a segment of only 10 bytes, the match fails.
    const std::vector<Case> cases = {
        {"the same text", text + std::string("\0", 1), true},
        {"the same text, then other bytes after its NUL", text + std::string("\0{}xx", 5), true},
        {"another text of the same length", std::string(R"({"b":true})") + '\0', false},
        {"the text going on past its end", text + std::string(",\0", 2), false},
        {"the text without its NUL, at the segment's end", text, false},
        {"a shorter segment", "{}", false},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        FakeSegment segment(c.bytes);
        EXPECT_EQ(document.matches(segment.attachment()), c.matches);
    }
    // These are the bytes that matched in the first case, so only the missing load can explain the
    // refusal.
    FakeSegment segment(text + std::string("\0", 1));
    EXPECT_FALSE(ReachedDocument().matches(segment.attachment())) << "before any load";
}

}  // namespace
