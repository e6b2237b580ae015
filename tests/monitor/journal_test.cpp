// The monitor under systemd's journal: a real systemd-journald, and the monitor's standard
// output connected to its stream as systemd connects a service's (JOURNAL_STREAM). Each
// event is one entry with its priority, message id and fields; no table reaches the
// journal; hostile names stay data.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <zantoperfevent/conf.h>

#include <string>
#include <vector>

#include "event_journal.h"
#include "monitor/AlertServers.h"
#include "support/RunTool.h"
#include "support/Spawn.h"

namespace {

using zpe::test::runProgram;
using zpe::test::runTool;
using zpe::test::waitFor;

constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kStreamSocket = "/run/systemd/journal/stdout";
const std::string kHostileService = "a\"b{{ x }}$(id)\\\xff";

// A field as journalctl's JSON gives it: a string, or an array of bytes for a value that
// is not printable UTF-8.
std::string field(const Json::Value& entry, const char* name) {
    const Json::Value& value = entry[name];
    if (!value.isArray()) {
        return value.asString();
    }
    std::string bytes;
    for (const Json::Value& byte : value) {
        bytes += static_cast<char>(byte.asInt());
    }
    return bytes;
}

TEST(JournalTest, EachEventIsOneEntryWithItsPriorityAndFields) {
    if (access(kJournald, X_OK) != 0 || access("/usr/bin/journalctl", X_OK) != 0) {
        GTEST_SKIP() << "systemd-journald or journalctl is missing (Debian's systemd)";
    }
    mkdir("/usr/zanto", 0755);
    mkdir("/usr/zanto/etc", 0755);
    runProgram("/bin/mkdir", {"-p", "/run/systemd/journal"});
    const zpe::test::ServerProcess journald({kJournald}, "/tmp/journald.log");
    ASSERT_TRUE(waitFor([] { return access(kStreamSocket, F_OK) == 0; }, 10));
    const auto added = runTool({"rules", "add", "--type", "internal", "--resource", "root",
                                "--level", "2", "--threshold", "0", "--max-retry", "1",
                                "--min-check", "0", "--hash", "q\"uote {{ .Labels }}"});
    ASSERT_EQ(added.status, 0) << added.err;
    // A service that does not run, under a name that the tool would refuse (another writer
    // of the store may not): no value, with the reason.
    ZANTOPERFEVENT_CONF_SETTING hostile{};
    hostile.type = 3;
    std::snprintf(hostile.service, sizeof(hostile.service), "%s", kHostileService.c_str());
    std::snprintf(hostile.name, sizeof(hostile.name), "3_%s_4_0", kHostileService.c_str());
    hostile.resource = 4;
    hostile.threshold = 1;
    hostile.max_retry = 1;
    hostile.enable = 1;
    ASSERT_EQ(ZANTOPerfEventConfAdd(&hostile), 0);

    // As systemd starts a service with StandardOutput=journal.
    const int stream = sd_journal_stream_fd("zantoperfevent", LOG_INFO, 1);
    ASSERT_GE(stream, 0) << strerror(-stream);
    struct stat status {};
    ASSERT_EQ(fstat(stream, &status), 0);
    const std::string journalStream =
        "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    std::vector<std::string> envText = {journalStream, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& variable : envText) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    // The listener says where it listens on standard error: a message of the monitor's own.
    const pid_t pid =
        zpe::test::spawnProgram({ZPE_CLI_PATH, "monitor", "--interval", "0.3", "--priority",
                                 "2=crit", "--listen", "127.0.0.1:0"},
                                {{stream, STDOUT_FILENO}, {stream, STDERR_FILENO}}, envp.data());
    ASSERT_GT(pid, 0);
    close(stream);

    std::vector<Json::Value> entries;
    auto readJournal = [&] {
        entries.clear();
        const auto shown = runProgram("/usr/bin/journalctl", {"-o", "json", "--no-pager",
                                                              "SYSLOG_IDENTIFIER=zantoperfevent"});
        size_t start = 0;
        while (start < shown.out.size()) {
            const size_t end = shown.out.find('\n', start);
            Json::Value entry;
            if (zpe::test::parseJson(shown.out.substr(start, end - start), entry)) {
                entries.push_back(entry);
            }
            start = end == std::string::npos ? shown.out.size() : end + 1;
        }
    };
    // Several rounds: a table would have been written by now, and more than once.
    EXPECT_TRUE(waitFor(
        [&] {
            readJournal();
            return entries.size() >= 2;
        },
        10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGTERM);
    int exitStatus = -1;
    waitpid(pid, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    readJournal();

    const Json::Value* reached = nullptr;
    const Json::Value* noValue = nullptr;
    const Json::Value* serving = nullptr;
    for (const Json::Value& entry : entries) {
        // The events are entries of their own; what comes through the stream (the
        // monitor's messages on standard error) holds no table: no header, no rule's row.
        if (entry["_TRANSPORT"].asString() == "stdout") {
            const std::string line = field(entry, "MESSAGE");
            EXPECT_EQ(line.find("THRESHOLD"), std::string::npos) << line;
            EXPECT_EQ(line.find("4__8_2"), std::string::npos) << line;
            // The monitor's messages are warnings, not the stream's info.
            EXPECT_EQ(field(entry, "PRIORITY"), "4") << line;
            if (line.find("serving http://127.0.0.1:") != std::string::npos) {
                serving = &entry;
            }
            continue;
        }
        EXPECT_EQ(entry["_TRANSPORT"].asString(), "journal") << entry.toStyledString();
        if (field(entry, "MESSAGE_ID") ==
            zpe::monitor::eventMessageId(zpe::monitor::EventType::Reached)) {
            EXPECT_EQ(reached, nullptr) << "a second reached event";
            reached = &entry;
        }
        if (field(entry, "MESSAGE_ID") ==
            zpe::monitor::eventMessageId(zpe::monitor::EventType::NoValue)) {
            noValue = &entry;
        }
    }
    EXPECT_NE(serving, nullptr);
    ASSERT_NE(reached, nullptr) << entries.size();
    EXPECT_EQ(field(*reached, "PRIORITY"), "2");  // --priority 2=crit
    EXPECT_EQ(field(*reached, "ZPE_EVENT"), "reached");
    EXPECT_EQ(field(*reached, "ZPE_RULE"), "4__8_2");
    EXPECT_EQ(field(*reached, "ZPE_KIND"), "internal");
    EXPECT_EQ(field(*reached, "ZPE_RESOURCE"), "root");
    EXPECT_EQ(field(*reached, "ZPE_LEVEL"), "2");
    EXPECT_EQ(field(*reached, "ZPE_THRESHOLD"), "0");
    EXPECT_EQ(field(*reached, "ZPE_UNIT"), "%");
    EXPECT_EQ(field(*reached, "ZPE_DESCRIPTION"), "q\"uote {{ .Labels }}");
    EXPECT_EQ(field(*reached, "ZPE_SEVERITY"), "critical");
    // The alert's description, as Alertmanager and --notify-exec get it.
    EXPECT_EQ(field(*reached, "ZPE_DETAILS"),
              "internal: q\"uote {{ .Labels }}. Reached at or above 0 % on 1 consecutive checks, 0 "
              "s apart.");
    EXPECT_FALSE(field(*reached, "ZPE_VALUE").empty());
    EXPECT_NE(field(*reached, "MESSAGE").find("reached"), std::string::npos);
    ASSERT_NE(noValue, nullptr);
    EXPECT_EQ(field(*noValue, "PRIORITY"), "4");
    EXPECT_EQ(field(*noValue, "ZPE_OBJECT"), kHostileService);
    EXPECT_EQ(field(*noValue, "ZPE_RULE"), "3_" + kHostileService + "_4_0");
    EXPECT_FALSE(field(*noValue, "ZPE_REASON").empty());
}

}  // namespace
