// zantoperfevent services, end to end on a small catalogue in the private root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

using zpe::test::parseJson;
using zpe::test::runTool;
using zpe::test::writeFile;

constexpr const char* kGroupFile = "/usr/zanto/etc/zantoservice.d/group_config.setting";

class ServicesCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdir makes one level at a time, so each parent must stand before its children in this
        // list. Its result is ignored because a directory left by an earlier test is fine.
        for (const char* dir :
             {"/usr/zanto", "/usr/zanto/etc", "/usr/zanto/etc/zantoservice.d",
              "/usr/zanto/zantoman", "/usr/zanto/zantoman/webman",
              "/usr/zanto/zantoman/webman/texts", "/usr/zanto/zantoman/webman/texts/en",
              "/usr/zanto/zantoman/webman/texts/fr"}) {
            mkdir(dir, 0755);
        }
        writeFile(kGroupFile, R"({
            "services": {
                "web": {"group-name": "front", "icon": "web.png", "cgroups": ["web"]},
                "old": {"skip": true},
                "bare": {}
            },
            "groups": {"front": {"display_name": "Front ends"}}
        })");
        // The display name is a reference, not text: svc:web means key web in section [svc] of the
        // chosen language's strings file, giving "Web server" in en and "Serveur web" in fr.
        writeFile("/usr/zanto/etc/zantoservice.d/web.cfg",
                  "displayname=svc:web\ncgroup=web/main\ncgroup=web/workers\n");
        writeFile("/usr/zanto/zantoman/webman/texts/en/strings", "[svc]\nweb=\"Web server\"\n");
        writeFile("/usr/zanto/zantoman/webman/texts/fr/strings", "[svc]\nweb=\"Serveur web\"\n");
    }
};

TEST_F(ServicesCommandTest, ListsTheCatalogueWithDisplayNamesAndGroups) {
    const auto json = runTool({"services", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json::Value list;
    ASSERT_TRUE(parseJson(json.out, list)) << json.out;
    ASSERT_EQ(list.size(), 2u) << "the skipped service is left out";
    // The output is ordered by name, not as the catalogue is written (web, old, bare). An empty
    // entry falls back to its own name for both display name and group. These references point
    // into list, so they must not be used once list is parsed again below.
    const Json::Value& bare = list[0];
    EXPECT_EQ(bare["name"].asString(), "bare");
    EXPECT_EQ(bare["display_name"].asString(), "bare");
    EXPECT_EQ(bare["group"].asString(), "bare");
    EXPECT_EQ(bare["cgroups"].size(), 0u);
    const Json::Value& web = list[1];
    EXPECT_EQ(web["name"].asString(), "web");
    EXPECT_EQ(web["display_name"].asString(), "Web server");
    EXPECT_EQ(web["group"].asString(), "front");
    EXPECT_EQ(web["group_display_name"].asString(), "Front ends");
    EXPECT_EQ(web["icon"].asString(), "web.png");
    ASSERT_EQ(web["cgroups"].size(), 2u);
    // cgroups comes from the cgroup lines of web.cfg, in file order, while include_cgroups below
    // comes from the "cgroups" key of the JSON file.
    EXPECT_EQ(web["cgroups"][0].asString(), "web/main");
    EXPECT_EQ(web["cgroups"][1].asString(), "web/workers");
    EXPECT_EQ(web["include_cgroups"][0].asString(), "web");

    const auto all = runTool({"services", "--all", "--json"});
    ASSERT_TRUE(parseJson(all.out, list)) << all.out;
    ASSERT_EQ(list.size(), 3u);
    // With --all the order is bare, old, web, so index 1 is the skipped service.
    EXPECT_TRUE(list[1]["skip"].asBool());

    const auto table = runTool({"services", "--lang", "fr"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.rfind("SERVICE", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("Serveur web"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("web/main,web/workers"), std::string::npos) << table.out;
    // This searches the whole table for the letters "old", so no name or text in the fixture may
    // contain them.
    EXPECT_EQ(table.out.find("old"), std::string::npos) << table.out;
    EXPECT_EQ(table.err, "");

    // A language without texts shows the services' own names, and says why.
    const auto unknownLanguage = runTool({"services", "--lang", "xx"});
    ASSERT_EQ(unknownLanguage.status, 0) << unknownLanguage.err;
    EXPECT_NE(unknownLanguage.err.find("warning: no texts for language 'xx' at "
                                       "/usr/zanto/zantoman/webman/texts/xx"),
              std::string::npos)
        << unknownLanguage.err;
}

TEST_F(ServicesCommandTest, FailsWithoutACatalogueAndOnBadUsage) {
    // The language becomes a directory name under texts, so an empty value or one that climbs out
    // of that directory is a usage error, unlike the well-formed but unknown xx.
    for (const char* language : {"../en", "", ".."}) {
        const auto bad = runTool({"services", "--lang", language});
        EXPECT_EQ(bad.status, 2) << language;
        EXPECT_NE(bad.err.find("is not a language code"), std::string::npos) << bad.err;
    }
    EXPECT_EQ(runTool({"services", "web"}).status, 2);

    // Removed only after the usage checks, so that their status 2 is obtained with a readable
    // catalogue; a missing one gives status 1.
    unlink(kGroupFile);
    const auto missing = runTool({"services"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read the service catalogue"), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.out, "");
}

}  // namespace
