#include <zantoutil/json.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

Json::Value parse(const char* text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text, text + strlen(text), &value, &errors)) << text;
    return value;
}

// One rule for every caller: only an object has members, and a JSON null is a member.
TEST(FindMemberTest, FindsMembersOfObjectsOnlyAndKeepsNulls) {
    struct Case {
        const char* document;
        const char* name;
        const char* found;  // the member as compact JSON; null when there is none
    };
    const Case cases[] = {
        {R"({"a": 1, "b": "x"})", "b", R"("x")"},
        {R"({"a": null})", "a", "null"},
        {R"({"a": 1})", "missing", nullptr},
        {R"({"a:b": 2})", "a:b", "2"},
        {R"({"": 3})", "", "3"},
        {R"([1, 2])", "0", nullptr},
        {R"("text")", "t", nullptr},
        {"null", "a", nullptr},
        {"7", "a", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " / " + c.name);
        const Json::Value document = parse(c.document);
        const Json::Value* member = zpe::findMember(document, c.name);
        if (c.found == nullptr) {
            EXPECT_EQ(member, nullptr);
        } else {
            ASSERT_NE(member, nullptr);
            EXPECT_EQ(zpe::toString(*member), c.found);
        }
        EXPECT_EQ(zpe::toString(document), zpe::toString(parse(c.document)));  // nothing added
    }
}

}  // namespace
