/*
 * Checks that a GConfig object answers questions about services and groups from one JSON settings
 * file, and falls back to fixed defaults for what that file does not describe. Each test writes a
 * document to the fixed path, has getConfig() read it, and then compares the accessors' answers,
 * and at times the object's own _loaded and _config, with the expected ones. The state that
 * matters is inside the object: until a first load succeeds it must answer defaults, and after
 * that it answers from the document it read last. The file is shared by the tests, so they must
 * not run at the same time.
 */
#include <zantoperfevent/GConfig.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The real absolute path, not a temporary one: the process needs the right to create this folder
// and to replace the file, and a settings file already there is lost.
const std::filesystem::path kGroupConfigPath = "/usr/zanto/etc/zantoservice.d/group_config.setting";

// A file that describes the service "svc" and the group "grp" with every member set, so that
// a default answer can only come from the object's state.
const char* const kFullFile = R"({
  "services": {
    "svc": {"skip": true, "group-name": "grp", "qorappname": "sapp", "icon": "s.png",
            "iconCls": "scls", "cgroups": ["c1"], "exclude-cgroups": ["x1"]}
  },
  "groups": {
    "grp": {"display_name": "Group", "qorappname": "gapp", "icon": "g.png", "iconCls": "gcls"}
  }
})";

// Turns expected JSON text into a value to compare with. A text that does not parse is reported as
// a failure but does not stop the caller, which then goes on with whatever the reader left in the
// value.
Json::Value parseJson(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

// Gives each test a start without a settings file, plus the helpers that write, load and compare.
// GConfig objects are made by the tests themselves, because several of them need a new one for
// each case.
class GConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An ofstream creates a file but no folders, so the parent has to exist before writeFile()
        // runs.
        std::filesystem::create_directories(kGroupConfigPath.parent_path());
        // Drops a file left by an interrupted run. Removing a path that does not exist is no error
        // here.
        std::filesystem::remove(kGroupConfigPath);
    }
    void TearDown() override { std::filesystem::remove(kGroupConfigPath); }

    // The ASSERT macros return from the function they stand in, which must therefore return void.
    // A failure here ends this helper, while the calling test continues.
    static void writeFile(const std::string& text) {
        std::ofstream out(kGroupConfigPath, std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good());
    }

    // Writes `text` and loads it into `config`, which must succeed.
    static void load(GConfig& config, const std::string& text) {
        writeFile(text);
        ASSERT_TRUE(config.getConfig());
    }

    // Every accessor of `config` answers its default for `service` and `group`.
    static void expectDefaults(GConfig& config, const std::string& service,
                               const std::string& group) {
        // The defaults come in three kinds: false for the yes/no questions, the name itself for
        // the service's group name and the group's display name, and an empty text or empty array
        // for the rest. An unknown "svc" thus belongs to the group "svc".
        EXPECT_FALSE(config.servIsExist(service));
        EXPECT_FALSE(config.servSkip(service));
        EXPECT_EQ(config.servGroupNameGet(service), service);
        EXPECT_EQ(config.servQORAppNameGet(service), "");
        EXPECT_EQ(config.servIconGet(service), "");
        EXPECT_EQ(config.servIconClsGet(service), "");
        // The default has to be an empty array; a null value would not compare equal to it.
        EXPECT_EQ(config.servIncudeCgroup(service), Json::Value(Json::arrayValue));
        EXPECT_EQ(config.servExcludeCgroup(service), Json::Value(Json::arrayValue));
        EXPECT_FALSE(config.groupIsExist(group));
        EXPECT_EQ(config.groupDisplayNameGet(group), group);
        EXPECT_EQ(config.groupQORAppNameGet(group), "");
        EXPECT_EQ(config.groupIconGet(group), "");
        EXPECT_EQ(config.groupIconClsGet(group), "");
    }
};

// Gives getConfig() files it must refuse and checks that the object then behaves like one that
// never tried.
TEST_F(GConfigTest, AnswersDefaultsUntilAFileHasBeenLoaded) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no file at all
        bool folder = false;              // a folder where the file should be
    };
    // Where a limit is tested, the document is otherwise valid, so that nothing but the limit can
    // cause the refusal. The size case is 30 bytes of good JSON followed by 16,777,216 blanks, and
    // the nesting case holds both tables plus 2000 arrays inside each other.
    const std::vector<Case> cases = {
        {"no file", std::nullopt},
        {"a folder", std::nullopt, true},
        {"beyond the reader's cap",
         R"({"services": {}, "groups": {}})" + std::string(size_t{16} << 20, ' ')},
        {"nested beyond the JSON reader's limit", R"({"services": {}, "groups": {}, "deep": )" +
                                                      std::string(2000, '[') +
                                                      std::string(2000, ']') + "}"},
        {"empty file", ""},
        {"not JSON", "{\"services\": {\"svc\": {}}, \"groups\": "},
        {"no \"groups\"", R"({"services": {"svc": {"skip": true, "group-name": "grp"}}})"},
        {"no \"services\"", R"({"groups": {"grp": {"display_name": "Group"}}})"},
        {"\"Services\" and \"Groups\" spelt otherwise",
         R"({"Services": {"svc": {}}, "Groups": {"grp": {}}})"},
        {"an array", R"([{"services": {}, "groups": {}}])"},
        {"a number", "42"},
    };
    {
        SCOPED_TRACE("new object");
        GConfig config;
        EXPECT_FALSE(config._loaded);
        // Before the first load the document is a JSON null, not an empty object.
        EXPECT_TRUE(config._config.isNull());
        expectDefaults(config, "svc", "grp");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the path first, because a case without a file must not see the previous one and a
        // folder cannot be created where a file exists.
        std::filesystem::remove(kGroupConfigPath);
        if (c.file) {
            writeFile(*c.file);
        }
        if (c.folder) {
            std::filesystem::create_directory(kGroupConfigPath);
        }
        GConfig config;
        EXPECT_FALSE(config.getConfig());
        EXPECT_FALSE(config._loaded);
        // Matters most for the documents that parse but lack a table. The one without "groups"
        // does describe "svc" with skip true and group "grp", yet the answers must be false and
        // "svc": the defaults depend on the failed load, not on what the text holds.
        expectDefaults(config, "svc", "grp");
        // Removes a file and an empty folder alike, so one call cleans up after both kinds of
        // case.
        std::filesystem::remove(kGroupConfigPath);
    }
}

// Two empty tables are enough for a valid file. Loading succeeds although nothing is described, so
// the accessors still answer their defaults.
TEST_F(GConfigTest, LoadsAFileWithBothTables) {
    GConfig config;
    load(config, R"({"services": {}, "groups": {}})");
    EXPECT_TRUE(config._loaded);
    // The object keeps the parsed document as a whole, which other tests rely on when they compare
    // _config.
    EXPECT_EQ(config._config, parseJson(R"({"services": {}, "groups": {}})"));
    expectDefaults(config, "svc", "grp");
}

// Settles what happens when a member is absent, null or of another type. An absent group name
// gives the service's own name, while one that is present is converted to text, even when the
// result is empty.
TEST_F(GConfigTest, ServiceSkipAndGroupName) {
    GConfig config;
    load(config, R"({
      "services": {
        "plain": {},
        "skipped": {"skip": true, "group-name": "storage"},
        "kept": {"skip": false, "group-name": ""},
        "skip-number": {"skip": 1},
        "skip-null": {"skip": null, "group-name": null},
        "group-number": {"group-name": 7},
        "odd": "not an object"
      },
      "groups": {}
    })");
    // The expected answers for one service name, whether the file describes it or not.
    struct Case {
        std::string name;
        bool exists;
        bool skip;
        std::string group;
    };
    // The number 1 counts as true for "skip" and null as false; the number 7 becomes the group "7"
    // and a null group name becomes an empty text. "odd" exists because its key is in the table,
    // but its value is a string without members, so the defaults apply. Names are compared with
    // case, which makes "Plain" unknown.
    const std::vector<Case> cases = {
        {"plain", true, false, "plain"},
        {"skipped", true, true, "storage"},
        {"kept", true, false, ""},
        {"skip-number", true, true, "skip-number"},
        {"skip-null", true, false, ""},
        {"group-number", true, false, "7"},
        {"odd", true, false, "odd"},
        {"Plain", false, false, "Plain"},
        {"unknown", false, false, "unknown"},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("service \"" + c.name + "\"");
        EXPECT_EQ(config.servIsExist(c.name), c.exists);
        EXPECT_EQ(config.servSkip(c.name), c.skip);
        EXPECT_EQ(config.servGroupNameGet(c.name), c.group);
    }
}

// Every member in the file has a different value, so an accessor that read the wrong member or the
// wrong table would show up.
TEST_F(GConfigTest, TextMembersOfServicesAndGroups) {
    GConfig config;
    load(config, kFullFile);
    EXPECT_EQ(config.servQORAppNameGet("svc"), "sapp");
    EXPECT_EQ(config.servIconGet("svc"), "s.png");
    EXPECT_EQ(config.servIconClsGet("svc"), "scls");
    EXPECT_TRUE(config.groupIsExist("grp"));
    EXPECT_EQ(config.groupDisplayNameGet("grp"), "Group");
    EXPECT_EQ(config.groupQORAppNameGet("grp"), "gapp");
    EXPECT_EQ(config.groupIconGet("grp"), "g.png");
    EXPECT_EQ(config.groupIconClsGet("grp"), "gcls");
    // The tables are separate: a service name is no group and the reverse.
    expectDefaults(config, "grp", "svc");
    // An empty name is treated like any other name that the tables do not hold.
    expectDefaults(config, "", "");
}

// The two lists are handed back as the JSON value in the file, without conversion to an array.
// Callers must therefore be ready for strings, numbers, objects and null.
TEST_F(GConfigTest, ControlGroupsAreReturnedExactlyAsStored) {
    GConfig config;
    load(config, R"({
      "services": {
        "array": {"cgroups": ["a", "b/c"], "exclude-cgroups": ["d"]},
        "empty": {"cgroups": [], "exclude-cgroups": {}},
        "string": {"cgroups": "a", "exclude-cgroups": ""},
        "object": {"cgroups": {"a": [1, 2]}, "exclude-cgroups": {"b": null}},
        "number": {"cgroups": 3, "exclude-cgroups": -1.5},
        "null": {"cgroups": null, "exclude-cgroups": false},
        "none": {}
      },
      "groups": {}
    })");
    struct Case {
        std::string name;
        std::string include;
        std::string exclude;
    };
    // Being absent differs from being null: "none" lacks the members and gets the default [],
    // while "null" gets the stored null and false. The expected texts are JSON and go through
    // parseJson() below.
    const std::vector<Case> cases = {
        {"array", R"(["a", "b/c"])", R"(["d"])"},
        {"empty", "[]", "{}"},
        {"string", R"("a")", R"("")"},
        {"object", R"({"a": [1, 2]})", R"({"b": null})"},
        {"number", "3", "-1.5"},
        {"null", "null", "false"},
        {"none", "[]", "[]"},
        {"unknown", "[]", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("service \"" + c.name + "\"");
        // Json::Value equality compares types too: null, [] and {} all differ.
        EXPECT_EQ(config.servIncudeCgroup(c.name), parseJson(c.include));
        EXPECT_EQ(config.servExcludeCgroup(c.name), parseJson(c.exclude));
    }
}

// In JsonCpp, operator[] on a non-const object inserts a null member when the key is missing. A
// lookup written that way would make an unknown name exist after the first question.
TEST_F(GConfigTest, QuestionsNeverChangeTheLoadedDocument) {
    GConfig config;
    load(config, kFullFile);
    // Copying a Json::Value copies the whole tree, so later changes inside the object cannot reach
    // this one.
    const Json::Value before = config._config;
    expectDefaults(config, "other", "other");
    EXPECT_EQ(config.servGroupNameGet("svc"), "grp");
    EXPECT_EQ(config._config, before);
}

// Loading asks for the presence of both tables, not for their type, so this file is accepted. The
// accessors have to cope with an array and a string where they expect objects.
TEST_F(GConfigTest, TablesThatAreNoObjectsDescribeNothing) {
    GConfig config;
    load(config, R"({"services": ["svc"], "groups": "grp"})");
    expectDefaults(config, "svc", "grp");
    // "0" would be the index of the array's first element; it must not be taken for a service
    // name.
    expectDefaults(config, "0", "0");
}

// Once a load has succeeded, _loaded stays true. What a later failure leaves behind depends on how
// far it got: text that does not parse keeps the old document, while a parsed one replaces it even
// when it is refused.
TEST_F(GConfigTest, StaysLoadedWhenALaterLoadFails) {
    GConfig config;
    load(config, kFullFile);

    writeFile("not JSON");
    EXPECT_FALSE(config.getConfig());
    EXPECT_TRUE(config._loaded);
    EXPECT_EQ(config.servGroupNameGet("svc"), "grp");

    // A document without "groups" is read in but is no valid file: the object stays loaded
    // and answers from what it read.
    writeFile(R"({"services": {"svc": {"group-name": "other"}}})");
    EXPECT_FALSE(config.getConfig());
    EXPECT_TRUE(config._loaded);
    EXPECT_EQ(config.servGroupNameGet("svc"), "other");
    EXPECT_FALSE(config.groupIsExist("grp"));

    // A good load replaces the document instead of merging into it: "svc" from the earlier files
    // is gone.
    load(config, R"({"services": {}, "groups": {"grp": {"icon": "new.png"}}})");
    EXPECT_FALSE(config.servIsExist("svc"));
    EXPECT_EQ(config.groupIconGet("grp"), "new.png");
}

}  // namespace
