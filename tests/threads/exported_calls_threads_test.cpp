// Every exported entry point of the library, called from 8 threads at once, as a web API
// handler or a monitoring daemon calls it. Built with ThreadSanitizer (tools/test-all.sh),
// the run must report no data race; in the other builds it must neither crash nor give an
// answer outside its documented results.
#include <zantoperfevent/zantoperfevent.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zantoplatform/ztlib.h>
#include "rule_reached/shm_test_support.h"
#include "support/FakeResourceMonitor.h"
#include "support/ScratchMount.h"

namespace {

using namespace ZANTO_PERF_EVENT;

// Releases eight threads together through a spin barrier and tallies unexpected answers in one
// shared counter that the test reads after the join. The first test loops three helpers until a
// common deadline; rule and key names carry the thread number, while the rule file and the shared
// segment are used by all threads. The second marks a fixed set of keys per thread and then
// compares the whole segment with the expected document. The fixture writes the statistics and
// package files and creates the segment before the threads start.
constexpr int kThreads = 8;
// Long enough for the LUN getters' shared snapshot, renewed once it is a second old, to
// be renewed at least once while the other threads read it.
constexpr std::chrono::milliseconds kRunTime{2500};

// No check compares a value taken from this reply: callTheGetters discards the system and volume
// results.
const char kMonitorReply[] =
    R"({"success":true,"data":{"System":[{"user_load":10,"system_load":5,"other_load":2,)"
    R"("1min_load":50}],"Memory":[{"real_usage":40}],"SpaceIO":[]}})";

// Names repeat every three rounds: thread 2 builds 3_svc2_1_0 in round 1 and again in round 4,
// with thresholds 51 and 54. A round must therefore delete its rule before a later one adds the
// same name.
ZANTOPERFEVENT_CONF_SETTING ruleOf(int thread, int round) {
    ZANTOPERFEVENT_CONF_SETTING rule{};
    rule.type = 3;
    std::snprintf(rule.service, sizeof(rule.service), "svc%d", thread);
    rule.resource = round % 3;
    // Differs from round to round, so a rule left over from an earlier round under the same name
    // shows up as a wrong threshold.
    rule.threshold = 50 + round;
    rule.max_retry = 3;
    rule.min_check = 60;
    rule.enable = 1;
    std::snprintf(rule.hash, sizeof(rule.hash), "h%d", round);
    std::snprintf(rule.name, sizeof(rule.name), "3_svc%d_%d_0", thread, rule.resource);
    return rule;
}

// Counts answers outside what a call documents.
class Wrong {
  public:
    // A wrong answer is printed and counted, and the calling thread goes on with its round.
    void operator()(bool ok, const char* what) {
        if (!ok) {
            ++_count;
            std::fprintf(stderr, "unexpected answer: %s\n", what);
        }
    }
    int count() const { return _count.load(); }

  private:
    // Atomic because the eight threads share one Wrong object.
    std::atomic<int> _count{0};
};

// One round of every rule-store call on this thread's own rule, and on the whole list.
void callTheRuleStore(int thread, int round, Wrong& wrong) {
    const ZANTOPERFEVENT_CONF_SETTING rule = ruleOf(thread, round);
    const int added = ZANTOPerfEventConfAdd(&rule);
    wrong(added == 0 || added < 0, "ConfAdd");
    // No other thread uses this name, so the rule must be found, and come back with this round's
    // threshold, whatever the others do to the same file.
    wrong(ZANTOPerfEventIsConfExisted(rule.name) == 1, "IsConfExisted of a rule just added");
    ZANTOPERFEVENT_CONF_SETTING* got = ZANTOPerfEventConfGet(rule.name);
    wrong(got != nullptr && got->threshold == rule.threshold, "ConfGet");
    ZANTOPerfEventConfFree(got);
    ZANTOPERFEVENT_CONF_SETTING changed = rule;
    // The name stays as it was, so ConfSet changes the stored rule instead of addressing another.
    changed.threshold += 1;
    wrong(ZANTOPerfEventConfSet(&changed) == 0, "ConfSet");
    ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
    // The hash goes in by address; the pointer as the call leaves it is the one freed.
    wrong(ZANTOPerfEventConfToHash(&hash, &changed) == 0, "ConfToHash");
    ZTLIBCSzHashFree(hash);
    // The list may hold other threads' rules at any stage of their rounds, so its content is not
    // checked.
    ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
    ZANTOPerfEventConfListFree(list);
    wrong(ZANTOPerfEventConfDelete(rule.name) == 0, "ConfDelete");
}

// Answers of -1 are accepted and the state read back is not checked, since another thread may
// destroy the segment between two calls. Even threads create it and odd ones destroy it, one round
// in seven: thread 2 creates in rounds 2, 9 and 16. Threads 0 and 7 both act in rounds 0, 7 and
// 14, so a create can meet a destroy.
void callTheRuleReachedState(int thread, int round, Wrong& wrong) {
    const std::string key = "3_svc" + std::to_string(thread) + "_" + std::to_string(round);
    const int updated = ZANTOPerfEventRuleReachedUpdate(key.c_str(), true);
    wrong(updated == 0 || updated == -1, "RuleReachedUpdate");
    bool reached = false;
    const int queried = ZANTOPerfEventRuleReachedQuery(key.c_str(), &reached);
    wrong(queried == 0 || queried == -1, "RuleReachedQuery");
    (void)ZANTOPerfEventIsRuleReached(key.c_str());
    wrong(ZANTOPerfEventRuleReachedUpdate(key.c_str(), false) != 1, "RuleReachedUpdate");
    // Now and then a thread creates the state again or destroys it, under the others.
    if (round % 7 == thread % 7) {
        (void)(thread % 2 == 0 ? ZANTOPerfEventAllocShm() : ZANTOPerfEventDeallocShm());
    }
}

void callTheGetters(int thread, Wrong& wrong) {
    ValueGetterLun lun("lun-a", ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR);
    // Fixed by the lun-a row that SetUp writes, so the value must hold in each round, even while
    // the snapshot is being renewed.
    wrong(lun.GetValue() == 0.003, "ValueGetterLun");
    (void)lun.GetHash();
    char name[64];
    // The package abc has its display name in the INFO file that SetUp writes.
    wrong(ZANTOPerfEventGetServiceDisplayName("pkgctl-abc", name, sizeof(name), "enu") == 1,
          "GetServiceDisplayName");
    double value = 0.0;
    wrong(ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_LUN, "lun-a",
                                 ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR, &value) == 0 &&
              value == 0.75,
          "ValueGet of a LUN");
    (void)ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_SYSTEM, nullptr, ZANTOPERFEVENT_RESOURCE_CPU,
                                 &value);

    ValueGetterSystem system("", ZANTOPERFEVENT_RESOURCE_MEMORY);
    (void)system.GetValue();
    ValueGetterVolume volume("/volume1", ZANTOPERFEVENT_RESOURCE_CPU);
    (void)volume.GetValue();
    ValueGetterQorInternal internal("", ZANTOPERFEVENT_RESOURCE_CRASH_DUMP);
    (void)internal.GetValue();
    (void)internal.GetHash();
    ValueGetterService service("svc" + std::to_string(thread), ZANTOPERFEVENT_RESOURCE_MEMORY);
    (void)service.GetValue();

    Process process;
    // The calling process surely exists, so this must succeed.
    wrong(process.processPid(getpid()), "Process::processPid of this process");
    std::string webapiName;
    (void)Process::getWebapiDisplayName(getpid(), webapiName);
    Cgroup cgroup;
    (void)cgroup.processCgroup("/");
    GConfig config;
    // The lookups run on a loaded configuration; their answers depend on the machine and are
    // ignored.
    if (config.getConfig()) {
        (void)config.servIsExist("svc0");
        (void)config.servGroupNameGet("svc0");
        (void)config.groupIsExist("group0");
    }
}

class ExportedCallsThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(zpe::test::writeTextFile("/var/lib/zanto/iscsi/iscsitop.stats",
                                             "lun-a\tiqn.2026-01.zanto:a\t250\t750\t3\t0\n"));
        ASSERT_TRUE(zpe::test::writeTextFile("/var/packages/abc/INFO", "displayname=\"ABC\"\n"));
        std::filesystem::create_directories("/usr/zanto/etc");
        std::filesystem::remove("/usr/zanto/etc/zantoperfevent.conf");
        // A leftover segment would bring in old keys and spoil the exact comparison in the second
        // test.
        zpe::test::removeSegment();
        ASSERT_EQ(ZANTOPerfEventAllocShm(), 0);
    }
    // A System V segment outlives the process that made it, so it has to be removed explicitly.
    void TearDown() override { zpe::test::removeSegment(); }

    // Runs body(thread) on kThreads threads that start together.
    static void runOnThreads(const std::function<void(int)>& body) {
        // Each thread counts itself in and yields until the count is zero, so no body starts
        // before the eighth thread runs.
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is copied because the loop changes it; the references stay valid
            // because the threads are joined before this function returns.
            threads.emplace_back([t, &waiting, &body] {
                --waiting;
                while (waiting.load() > 0) {
                    std::this_thread::yield();
                }
                body(t);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

TEST_F(ExportedCallsThreadsTest, EveryEntryPointFromEightThreadsAtOnce) {
    // Held in a variable so that the fake monitor lives until the threads are done.
    const auto monitor = zpe::test::FakeResourceMonitor::replying(kMonitorReply);
    Wrong wrong;
    // One deadline for the threads; a round begun before it is still finished.
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    runOnThreads([&wrong, end](int thread) {
        for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
            callTheRuleStore(thread, round, wrong);
            callTheRuleReachedState(thread, round, wrong);
            callTheGetters(thread, wrong);
        }
    });
    EXPECT_EQ(wrong.count(), 0);
}

TEST_F(ExportedCallsThreadsTest, ThreadsUpdatingTheirOwnKeysLoseNoneAndSeeEachOthers) {
    // Enough keys that the segment grows several times while the threads share it.
    constexpr int kKeysEach = 60;
    Wrong wrong;
    runOnThreads([&wrong](int thread) {
        for (int i = 0; i < kKeysEach; ++i) {
            const std::string key = "1_volume" + std::to_string(thread) + "_" + std::to_string(i);
            // Nobody destroys the segment in this test, so unlike in the first one a failure is
            // not accepted.
            wrong(ZANTOPerfEventRuleReachedUpdate(key.c_str(), true) == 0, "update");
            bool reached = false;
            wrong(ZANTOPerfEventRuleReachedQuery(key.c_str(), &reached) == 0 && reached,
                  "own key reached");
            // The neighbour wraps round: thread 7 asks for a key of thread 0. It may not be marked
            // yet, so just the status is checked.
            const std::string other = "1_volume" + std::to_string((thread + 1) % kThreads) + "_0";
            wrong(ZANTOPerfEventRuleReachedQuery(other.c_str(), &reached) == 0, "query");
        }
    });
    EXPECT_EQ(wrong.count(), 0);
    std::vector<std::string> keys;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeysEach; ++i) {
            keys.push_back("1_volume" + std::to_string(t) + "_" + std::to_string(i));
        }
    }
    // 8 threads with 60 keys make 480; an update overwritten by another thread would leave a key
    // out.
    EXPECT_EQ(zpe::test::documentInSegment(), zpe::test::documentOf(keys));
}

}  // namespace
