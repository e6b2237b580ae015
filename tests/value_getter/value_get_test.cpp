// ZANTOPerfEventValueGet as a C caller uses it: each kind of object measures what its
// getter measures, every refusal and "no value" leaves the output alone, and calls from
// several threads at once each get a right answer.

#include <zantoperfevent/value_get.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeResourceMonitor.h"
#include "support/LogCapture.h"
#include "support/ScratchMount.h"

namespace {

using namespace ZANTO_PERF_EVENT;
using zpe::test::FakeResourceMonitor;
using Clock = std::chrono::steady_clock;

constexpr double kUntouched = 42.5;
constexpr const char* kIscsiStats = "/var/lib/zanto/iscsi/iscsitop.stats";

const char kMonitorReply[] =
    R"({"success":true,"data":{"System":[{"user_load":10,"system_load":5,"other_load":2,)"
    R"("1min_load":50}],"Memory":[{"real_usage":40}],"SpaceIO":[]}})";

void writeIscsiStats(int liveReadThroughput) {
    ASSERT_TRUE(zpe::test::writeTextFile(kIscsiStats,
                                         "lun-a\tiqn.2026-01.zanto:a\t250\t750\t3\t0\n"
                                         "lun-live\tiqn.2026-01.zanto:live\t" +
                                             std::to_string(liveReadThroughput) + "\t0\t0\t0\n"));
}

struct Answer {
    int result;
    double value;
};

Answer valueGet(int type, const char* object, int resource) {
    Answer answer{0, kUntouched};
    answer.result = ZANTOPerfEventValueGet(type, object, resource, &answer.value);
    return answer;
}

class ValueGetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeIscsiStats(1000);
        std::filesystem::remove_all("/var/crash");
        ASSERT_TRUE(zpe::test::writeTextFile("/var/crash/@a.core", "core"));
        ASSERT_TRUE(zpe::test::writeTextFile("/var/crash/@b.core", "core"));
        ASSERT_TRUE(zpe::test::writeTextFile("/usr/zanto/etc/zantoservice.d/idle.cfg",
                                             "displayname=idle\n"));
    }
};

TEST_F(ValueGetTest, EachKindMeasuresWithItsGetter) {
    const auto monitor = FakeResourceMonitor::replying(kMonitorReply);
    const struct {
        int type;
        const char* object;
        int resource;
        double expected;
    } cases[] = {
        {ZANTOPERFEVENT_OBJECT_SYSTEM, nullptr, ZANTOPERFEVENT_RESOURCE_CPU, 17.0},
        {ZANTOPERFEVENT_OBJECT_SYSTEM, "ignored", ZANTOPERFEVENT_RESOURCE_LOAD_1MIN, 0.5},
        {ZANTOPERFEVENT_OBJECT_SYSTEM, "", ZANTOPERFEVENT_RESOURCE_MEMORY, 40.0},
        {ZANTOPERFEVENT_OBJECT_LUN, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR, 0.75},
        {ZANTOPERFEVENT_OBJECT_LUN, "lun-a", ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR, 0.003},
        {ZANTOPERFEVENT_OBJECT_INTERNAL, nullptr, ZANTOPERFEVENT_RESOURCE_CRASH_DUMP, 2.0},
        // A known service without groups is idle, as its getter says, and 0.0 is a value.
        {ZANTOPERFEVENT_OBJECT_SERVICE, "idle", ZANTOPERFEVENT_RESOURCE_MEMORY, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " resource " + std::to_string(c.resource));
        const Answer answer = valueGet(c.type, c.object, c.resource);
        EXPECT_EQ(answer.result, 0);
        EXPECT_DOUBLE_EQ(answer.value, c.expected);
    }
}

TEST_F(ValueGetTest, NoValueLeavesTheOutputAloneAndReturnsAtOnce) {
    const auto monitor = FakeResourceMonitor::replying(kMonitorReply);
    const zpe::test::LogCapture log;  // the unmapped volume logs its mapping failure
    const struct {
        const char* why;
        int type;
        const char* object;
        int resource;
    } cases[] = {
        {"kind below range", -1, "x", ZANTOPERFEVENT_RESOURCE_CPU},
        {"kind above range", 5, "x", ZANTOPERFEVENT_RESOURCE_CPU},
        {"resource below range", ZANTOPERFEVENT_OBJECT_SYSTEM, nullptr, -1},
        {"resource above range", ZANTOPERFEVENT_OBJECT_VOLUME, "/volume1", 11},
        {"volume without a name", ZANTOPERFEVENT_OBJECT_VOLUME, nullptr,
         ZANTOPERFEVENT_RESOURCE_CPU},
        {"lun with an empty name", ZANTOPERFEVENT_OBJECT_LUN, "",
         ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR},
        {"service without a name", ZANTOPERFEVENT_OBJECT_SERVICE, nullptr,
         ZANTOPERFEVENT_RESOURCE_CPU},
        // The getters' own -1.0.
        {"system does not measure disk io", ZANTOPERFEVENT_OBJECT_SYSTEM, nullptr,
         ZANTOPERFEVENT_RESOURCE_DISK_IO},
        {"unmapped volume", ZANTOPERFEVENT_OBJECT_VOLUME, "/volume9", ZANTOPERFEVENT_RESOURCE_CPU},
        {"unknown lun", ZANTOPERFEVENT_OBJECT_LUN, "lun-z", ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR},
        {"lun does not measure cpu", ZANTOPERFEVENT_OBJECT_LUN, "lun-a",
         ZANTOPERFEVENT_RESOURCE_CPU},
        {"unknown service", ZANTOPERFEVENT_OBJECT_SERVICE, "nosuchservice",
         ZANTOPERFEVENT_RESOURCE_CPU},
        {"internal does not measure memory", ZANTOPERFEVENT_OBJECT_INTERNAL, nullptr,
         ZANTOPERFEVENT_RESOURCE_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Clock::time_point start = Clock::now();
        const Answer answer = valueGet(c.type, c.object, c.resource);
        EXPECT_EQ(answer.result, -1);
        EXPECT_EQ(answer.value, kUntouched);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    }
    EXPECT_EQ(ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_SYSTEM, nullptr,
                                     ZANTOPERFEVENT_RESOURCE_CPU, nullptr),
              -1);
}

// Threads measuring LUNs, crash dumps and the system at once, while the iSCSI statistics
// change and the LUN snapshot that the threads share is renewed under them: every answer is
// the old or the new figure, and none goes back from the new one.
TEST_F(ValueGetTest, ThreadsMeasureAtOnceAcrossASnapshotRenewal) {
    const auto monitor = FakeResourceMonitor::replying(kMonitorReply);
    constexpr int kThreads = 8;
    // The snapshot is renewed at most 2 s after it was taken, which is before the statistics
    // change or soon after. A thread that has not seen the renewal by the end goes on until
    // it does, so that a loaded machine only makes the test longer, up to a bound.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(2600);
    const Clock::time_point giveUp = end + std::chrono::seconds(10);
    std::atomic<int> wrong{0};
    std::atomic<int> renewedSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, end, giveUp, &wrong, &renewedSeen] {
            bool renewed = false;
            const auto goOn = [&] {
                const Clock::time_point now = Clock::now();
                return now < end || (t != 1 && !renewed && now < giveUp);
            };
            for (int i = 0; goOn(); ++i) {
                double value = -1.0;
                if (t == 0 && i % 50 == 0) {
                    ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_SYSTEM, nullptr,
                                           ZANTOPERFEVENT_RESOURCE_CPU, &value);
                    wrong += value != 17.0;
                    continue;
                }
                if (t == 1) {
                    ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_INTERNAL, nullptr,
                                           ZANTOPERFEVENT_RESOURCE_CRASH_DUMP, &value);
                    wrong += value != 2.0;
                    continue;
                }
                const int result =
                    ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_LUN, "lun-live",
                                           ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR, &value);
                if (value == 2.0) {
                    renewed = true;
                }
                wrong += result != 0 || (value != 1.0 && value != 2.0) || (renewed && value != 2.0);
            }
            renewedSeen += renewed;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writeIscsiStats(2000);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(renewedSeen, kThreads - 1) << "every LUN thread sees the renewed snapshot";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZPE_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(ZPE_SANITIZER_ALLOCATOR)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

// An allocation that fails inside the call is its "no value", not an exception through a C
// caller's frames. The child limits its address space, so that copying a long object name
// cannot be allocated.
TEST_F(ValueGetTest, AFailedAllocationInsideIsNoValue) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "a sanitizer's allocator aborts instead of failing";
    }
    const std::string name(size_t{256} << 20, 'n');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for what is mapped already and 64 MiB more: the name alone is far larger.
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        const rlim_t room =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (rlim_t{64} << 20);
        const rlimit tight{room, room};
        if (setrlimit(RLIMIT_AS, &tight) != 0) {
            _exit(3);
        }
        double value = kUntouched;
        const int result = ZANTOPerfEventValueGet(ZANTOPERFEVENT_OBJECT_SERVICE, name.c_str(),
                                                  ZANTOPERFEVENT_RESOURCE_MEMORY, &value);
        _exit(result == -1 && value == kUntouched ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
