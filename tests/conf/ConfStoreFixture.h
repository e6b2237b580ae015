#ifndef ZPE_TESTS_CONF_CONF_STORE_FIXTURE_H
#define ZPE_TESTS_CONF_CONF_STORE_FIXTURE_H

// What the rule store's tests share: a fresh store for every test, records made from their
// parts, the file's raw text, and the names of a returned list.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zantoperfevent/conf.h>

#include <zantoplatform/ztlib.h>
#include "fault/fault.h"
#include "support/LogCapture.h"

namespace zpe::test {

inline constexpr const char* kConfPath = "/usr/zanto/etc/zantoperfevent.conf";
inline constexpr const char* kStoreLockPath = "/usr/zanto/etc/zantoperfevent.conf.lock";
// Where a set records the rule it is about to replace; empty when none is in flight.
inline constexpr const char* kSetIntentPath = "/usr/zanto/etc/zantoperfevent.conf.set";

inline ZANTOPERFEVENT_CONF_SETTING makeRule(int type, const char* service, int resource, int level,
                                            int threshold = 80) {
    ZANTOPERFEVENT_CONF_SETTING rule{};
    rule.type = type;
    snprintf(rule.service, sizeof(rule.service), "%s", service);
    rule.resource = resource;
    rule.level = level;
    snprintf(rule.hash, sizeof(rule.hash), "h%d", threshold);
    rule.threshold = threshold;
    rule.max_retry = 3;
    rule.min_check = 60;
    rule.enable = 1;
    snprintf(rule.name, sizeof(rule.name), "%d_%s_%d_%d", type, service, resource, level);
    return rule;
}

// The whole file at `path`, or "<missing>".
inline std::string readFile(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
inline std::string readConfFile() {
    return readFile(kConfPath);
}

// The set that the intent file records, "" when none is in flight.
inline std::string setInFlight() {
    const std::string text = readFile(kSetIntentPath);
    return text == "<missing>" ? "" : text;
}

// The threshold of the rule that ZANTOPerfEventConfGet returns for `name`, -1 for none.
inline int ruleThreshold(const char* name) {
    ZANTOPERFEVENT_CONF_SETTING* rule = ZANTOPerfEventConfGet(name);
    const int threshold = rule != nullptr ? rule->threshold : -1;
    ZANTOPerfEventConfFree(rule);
    return threshold;
}

// Writes `text` as the file, as a hand edit would.
inline void writeConfFile(const std::string& text) {
    mkdir("/usr", 0755);
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    std::ofstream out(kConfPath, std::ios::trunc);
    out << text;
}

// The section text that the store writes for `rule`.
inline std::string sectionText(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    char name[4096];
    snprintf(name, sizeof(name), "%d_%s_%d_%d", rule.type, rule.service, rule.resource, rule.level);
    std::ostringstream text;
    text << "[" << name << "]\n"
         << "\tname=" << name << "\n"
         << "\tservice=" << rule.service << "\n"
         << "\ttype=" << rule.type << "\n"
         << "\tresource=" << rule.resource << "\n"
         << "\tlevel=" << rule.level << "\n"
         << "\tthreshold=" << rule.threshold << "\n"
         << "\tmax_retry=" << rule.max_retry << "\n"
         << "\tmin_check=" << rule.min_check << "\n"
         << "\tenable=" << (rule.enable != 0 ? 1 : 0) << "\n"
         << "\thash=" << rule.hash << "\n";
    return text.str();
}

inline std::vector<std::string> namesOf(const ZantoPerfEventConfSettingNode* list) {
    std::vector<std::string> names;
    for (; list != nullptr; list = list->next) {
        names.emplace_back(list->setting != nullptr ? list->setting->name : "<no record>");
    }
    return names;
}

// Lists the rules of section name `name` (all when null) and returns their names.
inline std::vector<std::string> listedNames(const char* name = nullptr) {
    ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(name);
    std::vector<std::string> names = namesOf(list);
    ZANTOPerfEventConfListFree(list);
    return names;
}

// Checks the code recorded by a failed call (kAnyCode: the core library's own, non-zero) and
// the lines logged since `capture` began; each expected line is a format that may show the
// recorded code with %X.
inline constexpr int kAnyCode = -1;
inline void expectCodeAndLog(const LogCapture& capture, int code,
                             const std::vector<std::string>& logFormats) {
    const int recorded = ZTLIBCErrGet();
    if (code == kAnyCode) {
        EXPECT_NE(recorded, 0);
    } else {
        EXPECT_EQ(recorded, code);
    }
    std::vector<std::string> expected;
    for (const std::string& format : logFormats) {
        char line[512];
        snprintf(line, sizeof(line), format.c_str(), recorded);
        expected.emplace_back(line);
    }
    EXPECT_EQ(capture.linesWithoutNumbers(), expected);
}

// The log line of a store lock that cannot be taken, from source `source`.
inline std::string storeLockLine(const std::string& source) {
    return source + ":N ZTLIBCFileLockTimeByFile [" + kStoreLockPath + "] failed [%X].";
}

// Every test starts without a configuration file, with no fault armed and code 0.
class ConfStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unlink(kConfPath);
        unlink(kSetIntentPath);
        ZPlatFaultReset();
        ZTLIBCErrSetEx(0, "test", 0);
    }
    void TearDown() override { ZPlatFaultReset(); }

    // Adds `rules` and fails the test if one is refused.
    static void addRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& rules) {
        for (const ZANTOPERFEVENT_CONF_SETTING& rule : rules) {
            ASSERT_EQ(ZANTOPerfEventConfAdd(&rule), 0) << rule.name;
        }
    }
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_CONF_CONF_STORE_FIXTURE_H
