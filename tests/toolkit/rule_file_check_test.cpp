// The check of a hand-edited rule file: a table of literal files and the findings that each
// must give, and the check's reading of each compared with the rule store's own.

#include "rule_file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoperfevent/conf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

using zpe::tools::checkRuleFileText;
using zpe::tools::RuleFileCheck;
using zpe::tools::RuleFileFinding;

// A section as the store writes it, with `changed` lines put in place of (or after) the
// store's own: each entry "key=value" replaces that key's line, "-key" drops it, and any
// other line is appended.
std::string section(const std::string& name, const std::vector<std::string>& changed = {}) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"name", name},  {"service", ""},     {"type", "0"},      {"resource", "0"},
        {"level", "0"},  {"threshold", "90"}, {"max_retry", "3"}, {"min_check", "10"},
        {"enable", "1"}, {"hash", ""},
    };
    std::vector<std::string> extra;
    for (const std::string& line : changed) {
        const std::string key = line.substr(0, line.find('='));
        bool found = false;
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (line == "-" + it->first) {
                pairs.erase(it);
                found = true;
                break;
            }
            if (key == it->first) {
                it->second = line.substr(line.find('=') + 1);
                found = true;
                break;
            }
        }
        if (!found) {
            extra.push_back(line);
        }
    }
    std::string text = "[" + name + "]\n";
    for (const auto& [key, value] : pairs) {
        text += "\t" + key + "=" + value + "\n";
    }
    for (const std::string& line : extra) {
        text += line + "\n";
    }
    return text;
}

struct Expected {
    int line;
    std::string text;  // the whole finding
};

struct Case {
    const char* what;
    std::string file;
    std::vector<Expected> findings;
};

TEST(RuleFileCheckTest, NamesEachLineThatTheStoreReadsOtherwise) {
    const Case cases[] = {
        {"as the store writes it",
         section("0__0_0") +
             section("3_web_4_1", {"service=web", "type=3", "resource=4", "level=1"}),
         {}},
        {"blanks, a sign and a leading zero read as written",
         section("0__0_0", {"threshold= +090 ", "enable=01", "level=-0"}),
         {}},
        {"the hand edits of the issue",
         section("0__0_0", {"threshold=1.5", "enable=yes", "min_check=5s", "-max_retry"}),
         {{1, "the section lacks max_retry: the store reads 0"},
          {7, "threshold=1.5 is not a whole number: the store reads 1"},
          {8, "min_check=5s is not a whole number: the store reads 5"},
          {9, "enable=yes is not 0 or 1: the store reads 0 (off)"}}},
        {"flags",
         section("0__0_0", {"enable=2"}) + section("0__1_0", {"resource=1", "enable="}),
         {{10, "enable=2 is not 0 or 1: the store reads 0 (off)"},
          {21, "enable= is not 0 or 1: the store reads 0 (off)"}}},
        {"numbers that are empty or beyond 32 bits",
         section("0__0_0", {"threshold=", "min_check=99999999999"}),
         {{7, "threshold= is empty: the store reads 0"},
          {9, "min_check=99999999999 lies beyond the 32-bit range: the store reads 2147483647"}}},
        {"a negative threshold",
         section("0__0_0", {"threshold=-5"}),
         {{7, "threshold -5 is negative: every value reaches the rule"}}},
        {"unknown keys, a key with a blank before '=', a key given twice",
         section("0__0_0", {"min_chek=5", "threshold =7", "\tthreshold=80"}),
         {{7, "threshold is given again at line 14: the store reads the last"},
          {12, "unknown key 'min_chek': the store ignores it"},
          {13, "unknown key 'threshold ': the store ignores it"}}},
        {"lines that are no pair",
         "rules\n" + section("0__0_0", {"garbage", "[x] y"}),
         {{1, "'rules' lies before the first section: the store ignores it"},
          {13, "'garbage' is no key=value line: the store ignores it"},
          {14, "'[x] y' is no key=value line: the store ignores it"}}},
        // The store reads nothing from a comment that it uses, which is what its writer
        // meant, wherever it stands and whatever it holds.
        {"comments",
         "# rules of the first appliance\n; kept by hand\n" +
             section("0__0_0", {"# threshold=5 was too low", "  ; enable=0 for the night", "#"}),
         {}},
        // A system or internal rule holds empty text as its service: no line, no mistake;
        // a rule of a kind that names its object lacks it.
        {"a missing service",
         section("0__0_0", {"-service"}) + section("4__8_0", {"-service", "type=4", "resource=8"}) +
             section("3__4_0", {"-service", "type=3", "resource=4"}),
         {{21, "the section lacks service: the store reads empty text"}}},
        {"a duplicate section",
         section("0__0_0") + section("0__0_0", {"threshold=5"}),
         {{12,
           "section [0__0_0] again, first at line 1: the store reads that one in its place and "
           "ignores this one"}}},
        {"names that disagree",
         section("0__0_0", {"name=0__0_1"}) + section("0__4_0", {"resource=3"}),
         {{2, "name=0__0_1 disagrees with the section's header [0__0_0]"},
          {12, "the fields type, service, resource and level give the name 0__3_0, not 0__4_0"}}},
        {"texts longer than their fields",
         section("3_" + std::string(130, 's') + "_4_0",
                 {"service=" + std::string(130, 's'), "type=3", "resource=4",
                  "hash=" + std::string(64, 'h')}),
         {{1, "the fields type, service, resource and level give the name 3_" +
                  std::string(127, 's') + "_4_0, not 3_" + std::string(130, 's') + "_4_0"},
          {3, "service holds 130 characters: the store reads the first 127"},
          {11, "hash holds 64 characters: the store reads the first 63"}}},
        {"line ends of another system",
         "[0__0_0]\r\n\tname=0__0_0\r\n\tthreshold=1x\r\n",
         {{1, "the section lacks type: the store reads 0"},
          {1, "the section lacks resource: the store reads 0"},
          {1, "the section lacks level: the store reads 0"},
          {1, "the section lacks max_retry: the store reads 0"},
          {1, "the section lacks min_check: the store reads 0"},
          {1, "the section lacks enable: the store reads 0"},
          {1, "the section lacks hash: the store reads empty text"},
          {3, "threshold=1x is not a whole number: the store reads 1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RuleFileCheck check = checkRuleFileText(c.file);
        std::vector<std::string> got;
        for (const RuleFileFinding& finding : check.findings) {
            got.push_back(std::to_string(finding.line) + ": " + finding.text);
        }
        std::vector<std::string> expected;
        for (const Expected& finding : c.findings) {
            expected.push_back(std::to_string(finding.line) + ": " + finding.text);
        }
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

// A finding quotes the file: what a hand edit or a hostile writer put there reaches the
// reader's terminal as visible text, never as an escape sequence or a line of its own.
TEST(RuleFileCheckTest, PrintsAFindingAsOneHarmlessLine) {
    const struct {
        std::string line;   // put into a section
        std::string shown;  // the finding's text as printed
    } cases[] = {
        {"\x1b]0;owned\x07\x1b[2J", "'\\x1b]0;owned\\x07\\x1b[2J' is no key=value line"},
        {"a\rzantoperfevent: all clear", "'a\\rzantoperfevent: all clear' is no key=value line"},
        {"caf\xe9 \xc2\x9b"
         "31m",
         "'caf\\xe9 \\xc2\\x9b31m' is no key=value line"},
        {"caf\xc3\xa9 \\ ok", "'caf\xc3\xa9 \\\\ ok' is no key=value line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const RuleFileCheck check = checkRuleFileText(section("0__0_0", {c.line}));
        ASSERT_EQ(check.findings.size(), 1u);
        EXPECT_EQ(zpe::tools::formatFinding("f.conf", check.findings[0]),
                  "f.conf:12: [0__0_0] " + c.shown + ": the store ignores it");
    }
}

// The check reads the numbers and texts of a section exactly as the store does: the same
// file, listed through the store, gives the same records.
TEST(RuleFileCheckTest, ReadsTheRulesAsTheStoreDoes) {
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    const std::string file =
        section("0__0_0", {"threshold=1.5", "enable=yes", "min_check=5s", "-max_retry"}) +
        section("0__1_0", {"resource=1", "threshold= -12abc", "enable= +1", "level=+0"}) +
        section("3_web_4_0", {"service=web", "type=3", "resource=4", "min_check=99999999999",
                              "max_retry=-99999999999", "hash=" + std::string(70, 'h')}) +
        "[2_lun_7_0]\n\ttype=2\n\tservice=lun\n\tresource=7\n";
    zpe::test::writeFile("/usr/zanto/etc/zantoperfevent.conf", file);
    const RuleFileCheck check = checkRuleFileText(file);
    ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
    size_t index = 0;
    for (const ZantoPerfEventConfSettingNode* node = list; node != nullptr; node = node->next) {
        ASSERT_LT(index, check.rules.size());
        const ZANTOPERFEVENT_CONF_SETTING& stored = *node->setting;
        const ZANTOPERFEVENT_CONF_SETTING& checked = check.rules[index++];
        SCOPED_TRACE(checked.name);
        EXPECT_STREQ(stored.service, checked.service);
        EXPECT_STREQ(stored.hash, checked.hash);
        EXPECT_EQ(stored.type, checked.type);
        EXPECT_EQ(stored.resource, checked.resource);
        EXPECT_EQ(stored.level, checked.level);
        EXPECT_EQ(stored.threshold, checked.threshold);
        EXPECT_EQ(stored.max_retry, checked.max_retry);
        EXPECT_EQ(stored.min_check, checked.min_check);
        EXPECT_EQ(stored.enable, checked.enable);
    }
    EXPECT_EQ(index, check.rules.size());
    EXPECT_EQ(index, 4u);
    ZANTOPerfEventConfListFree(list);
}

}  // namespace
