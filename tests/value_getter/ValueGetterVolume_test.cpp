/*
 * Checks ValueGetterVolume against a fixture with its own block nodes, sysfs links and mounts, and
 * once against the machine's real root device. Constructing a getter maps a volume path to a
 * kernel device name; GetValue then asks the resource monitor for utilisation figures and picks
 * the entry of that device. The order in a test follows from this: mounts come before the getter,
 * and a fake or real monitor before GetValue. Mounting and creating device nodes need root
 * privileges.
 */
#include <zantoperfevent/ValueGetterVolume.h>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "support/FakeResourceMonitor.h"
#include "support/FdCapture.h"
#include "support/LogCapture.h"
#include "support/ResourceMonitorDaemon.h"

namespace {

using ZANTO_PERF_EVENT::ValueGetterVolume;
using ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TYPE;
using zpe::test::FakeResourceMonitor;
using zpe::test::LogCapture;

// Compared with linesWithoutNumbers(), so N stands where the logged line has a number.
const std::string kMappingFail = "ValueGetter:N Get volume mapping device fail.";

ZANTOPERFEVENT_RESOURCE_TYPE resource(int value) {
    return static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(value);
}

// A private device world: block nodes under /tmp, a tmpfs over /sys/dev/block whose only
// link is 253:0 -> .../dm-0, and volumes mounted from those nodes. The volume mounts are
// tmpfs, whose source text is free, so that the mounts file names the node.
class ValueGetterVolumeMappingTest : public ::testing::Test {
  protected:
    // The mounts file writes the blank as \040, so without decoding the source would name a node
    // that does not exist.
    static constexpr const char* kDmNode = "/tmp/zpe-nodes/dm node";  // a blank to decode
    // Gets number 253:5, for which SetUp makes no link: a real block device that still has no
    // kernel name to find.
    static constexpr const char* kUnlinkedNode = "/tmp/zpe-nodes/unlinked";

    // The result of mkdir is ignored because the directory may remain from an earlier test. mknod
    // does fail on an existing node, so each test relies on TearDown having unlinked both.
    void SetUp() override {
        ZPlatFaultReset();
        mkdir("/tmp/zpe-nodes", 0755);
        ASSERT_EQ(mknod(kDmNode, S_IFBLK | 0600, makedev(253, 0)), 0);
        ASSERT_EQ(mknod(kUnlinkedNode, S_IFBLK | 0600, makedev(253, 5)), 0);
        // Has to precede the symlink: sysfs itself does not let user space create entries, while
        // the tmpfs laid over it does.
        mountTmpfs("zpe-dev-block", "/sys/dev/block");
        // The link may dangle. The expected device name, dm-0, is the last component of its
        // target.
        ASSERT_EQ(symlink("../../devices/virtual/block/dm-0", "/sys/dev/block/253:0"), 0);
        mountTmpfs(kDmNode, "/volume1");
    }

    // Unmounts in reverse order of mounting, so that stacked mounts come off from the top.
    // MNT_DETACH lets a mount go even while something still holds it open.
    void TearDown() override {
        for (auto it = _mounts.rbegin(); it != _mounts.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
        unlink(kDmNode);
        unlink(kUnlinkedNode);
        ZPlatFaultReset();
    }

    void mountTmpfs(const char* source, const std::string& target) {
        mkdir(target.c_str(), 0755);
        ASSERT_EQ(mount(source, target.c_str(), "tmpfs", 0, "size=64k"), 0) << target;
        // Recorded only once the mount has succeeded, so TearDown undoes exactly what was mounted.
        // A path mounted twice is listed twice and unmounted twice.
        _mounts.push_back(target);
    }

    std::vector<std::string> _mounts;
};

TEST_F(ValueGetterVolumeMappingTest, MapsTheVolumeToTheKernelNameOfItsNode) {
    // Opened before the getter, because the mapping and its log line happen in the constructor.
    LogCapture log;
    ValueGetterVolume getter("/volume1", ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CPU);
    EXPECT_EQ(getter._device, "dm-0");
    EXPECT_EQ(getter._volumeId, "1");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(ZPlatCallCount("ZANTOSpaceInfoFree"), 1);
}

TEST_F(ValueGetterVolumeMappingTest, PassesOverRecordsOfTheVolumeWhoseNodeHasNoLink) {
    // Two spaces at /volume2; the first in the mounts file comes from a node without a link.
    mountTmpfs(kUnlinkedNode, "/volume2");
    // Hides the first mount on the same path, yet both stay in the mounts file. A lookup that gave
    // up at the first record for /volume2 would end with an empty device.
    mountTmpfs(kDmNode, "/volume2");
    ValueGetterVolume getter("/volume2", resource(0));
    EXPECT_EQ(getter._device, "dm-0");
    EXPECT_EQ(getter._volumeId, "2");
}

TEST_F(ValueGetterVolumeMappingTest, UnmappedVolumeLogsOnceAndKeepsEmptyFields) {
    struct Case {
        const char* what;
        const char* path;
        const char* failingCall;
    };
    mountTmpfs(kUnlinkedNode, "/volume3");
    mountTmpfs("not-a-device", "/volume4");
    const Case cases[] = {
        {"no record of that path", "/volume7", nullptr},
        {"a path that only prefixes a record's", "/volume", nullptr},
        {"a node without a /sys/dev/block link", "/volume3", nullptr},
        {"a source that is no block device", "/volume4", nullptr},
        {"the enumeration fails", "/volume1", "ZANTOSpaceInfoEnum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's fault and call counts, so the count of frees below belongs to
        // this case alone.
        ZPlatFaultReset();
        if (c.failingCall != nullptr) {
            ZPlatFaultSet(c.failingCall, 0, 1);
        }
        LogCapture log;
        ValueGetterVolume getter(c.path, resource(0));
        EXPECT_EQ(getter._device, "");
        EXPECT_EQ(getter._volumeId, "");
        EXPECT_EQ(log.linesWithoutNumbers(), std::vector<std::string>{kMappingFail});
        // The enumerated list is freed once even when nothing in it maps. When the enumeration
        // itself fails there is no list, and so no free.
        EXPECT_EQ(ZPlatCallCount("ZANTOSpaceInfoFree"), c.failingCall == nullptr ? 1 : 0);
    }
}

// Each reply goes to the same getter, mapped to dm-0. The first matching entry decides: with 37
// before 50 the result is 37. A matching entry whose figure is text gives -1.0, the "no value"
// result.
TEST_F(ValueGetterVolumeMappingTest, PicksTheUtilisationOfItsDevice) {
    struct Case {
        const char* what;
        const char* reply;
        double expected;
        // What GetValue is expected to print on standard output, which is separate from the log:
        // the log stays empty in every case here.
        const char* stdoutText;
    };
    const Case cases[] = {
        {"its device after another",
         R"({"success":true,"data":{"SpaceIO":[)"
         R"({"device":"md2","utilization":5},{"device":"dm-0","utilization":37}]}})",
         37.0, ""},
        {"the first of two entries",
         R"({"success":true,"data":{"SpaceIO":[)"
         R"({"device":"dm-0","utilization":37},{"device":"dm-0","utilization":50}]}})",
         37.0, ""},
        {"no entry of its device",
         R"({"success":true,"data":{"SpaceIO":[)"
         R"({"device":"md2","utilization":5}]}})",
         -1.0, ""},
        {"no SpaceIO", R"({"success":true,"data":{"System":[]}})", -1.0, ""},
        {"an entry without device does not match",
         R"({"success":true,"data":{"SpaceIO":[)"
         R"({"utilization":9},{"device":"dm-0","utilization":37}]}})",
         37.0, ""},
        {"malformed entries are passed over",
         R"({"success":true,"data":{"SpaceIO":[)"
         R"(42,{"device":7,"utilization":1},{"device":"dm-0","utilization":37}]}})",
         37.0, ""},
        {"a utilisation as text",
         R"({"success":true,"data":{"SpaceIO":[)"
         R"({"device":"dm-0","utilization":"37"}]}})",
         -1.0, ""},
        {"SpaceIO that is no array", R"({"success":true,"data":{"SpaceIO":{"dm-0":37}}})", -1.0,
         ""},
        {"success false still yields the figure",
         R"({"success":false,"data":{"SpaceIO":[)"
         R"({"device":"dm-0","utilization":37}]}})",
         37.0, "Transmitor get data fail."},
        {"no data", R"({"success":true})", -1.0, "Transmitor get data fail."},
    };
    LogCapture mapping;
    ValueGetterVolume getter("/volume1", resource(0));
    ASSERT_EQ(getter._device, "dm-0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = FakeResourceMonitor::replying(c.reply);
        LogCapture log;
        zpe::test::FdCapture out(STDOUT_FILENO);
        EXPECT_DOUBLE_EQ(getter.GetValue(), c.expected);
        EXPECT_EQ(out.text(), c.stdoutText);
        EXPECT_TRUE(log.lines().empty());
        // One GetValue call makes one request, so nothing is retried or cached between calls.
        EXPECT_EQ(server->requests().size(), 1u);
    }
}

TEST_F(ValueGetterVolumeMappingTest, ResourceNumberHasNoEffect) {
    const auto server = FakeResourceMonitor::replying(
        R"({"success":true,"data":{"SpaceIO":[{"device":"dm-0","utilization":37}]}})");
    for (const int r : {0, 4, 9, -3}) {
        SCOPED_TRACE(r);
        EXPECT_DOUBLE_EQ(ValueGetterVolume("/volume1", resource(r)).GetValue(), 37.0);
    }
}

// An unmapped getter has the device "", and an entry without a device also compares as "". The
// dm-0 entry therefore never matches, while the entry holding only a utilisation of 4 does.
TEST_F(ValueGetterVolumeMappingTest, UnmappedVolumeMatchesOnlyEntriesWithoutDevice) {
    LogCapture log;
    ValueGetterVolume getter("/volume7", resource(0));
    {
        // The inner block ends this server before the next one starts with a different reply.
        const auto server = FakeResourceMonitor::replying(
            R"({"success":true,"data":{"SpaceIO":[{"device":"dm-0","utilization":37}]}})");
        EXPECT_DOUBLE_EQ(getter.GetValue(), -1.0);
    }
    const auto server = FakeResourceMonitor::replying(
        R"({"success":true,"data":{"SpaceIO":[{"device":"dm-0","utilization":37},)"
        R"({"utilization":4}]}})");
    EXPECT_DOUBLE_EQ(getter.GetValue(), 4.0);
    // Only the constructor logs.
    EXPECT_EQ(log.linesWithoutNumbers(), std::vector<std::string>{kMappingFail});
}

TEST_F(ValueGetterVolumeMappingTest, FailedExchangeGivesNoValue) {
    const auto server = FakeResourceMonitor::replying(
        R"({"success":true,"data":{"SpaceIO":[{"device":"dm-0","utilization":37}]}})");
    ValueGetterVolume getter("/volume1", resource(0));
    // Set after construction, so the mapping is intact and the waiting reply would give 37. The
    // -1.0 can then come only from the failed exchange.
    ZPlatFaultSet("Transmit", 0, 1);
    LogCapture log;
    zpe::test::FdCapture out(STDOUT_FILENO);
    EXPECT_DOUBLE_EQ(getter.GetValue(), -1.0);
    EXPECT_EQ(log.linesWithoutNumbers(),
              (std::vector<std::string>{"ValueGetter:N Transmitor transmit fail.",
                                        "ValueGetter:N Transmitor get reply fail."}));
    EXPECT_EQ(out.text(), "Transmitor get data fail.");
}

// The source of the mount of / in the machine's own mount table (the private root's / is
// an overlay): the block device node that carries the root file system, or empty.
std::string rootDeviceOfTheMachine() {
    // Process 1 shows the machine's mounts even when the test runs in a mount namespace of its
    // own.
    std::ifstream mounts("/proc/1/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        struct stat st {};
        // Sources such as "overlay" or "tmpfs" are not block nodes, so the search goes on to a
        // later record for / if there is one.
        if (target == "/" && stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            return source;
        }
    }
    return std::string();
}

TEST(ValueGetterVolumeLiveTest, MeasuresTheDeviceOfTheRootFileSystem) {
    const std::string device = rootDeviceOfTheMachine();
    if (device.empty()) {
        GTEST_SKIP() << "the root file system is not on a block device node";
    }
    // A space that the mounts file shows as carried by the root's device.
    mkdir("/volume1", 0755);
    // Only the source text names the device; the mounted file system is an empty tmpfs, so the
    // real root is not touched.
    ASSERT_EQ(mount(device.c_str(), "/volume1", "tmpfs", 0, "size=64k"), 0);
    zpe::test::ResourceMonitorDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    ValueGetterVolume getter("/volume1", resource(0));
    EXPECT_FALSE(getter._device.empty());
    const double utilization = getter.GetValue();
    // There is no fixture to clean up here, so the mount is removed before the figure is judged.
    umount2("/volume1", MNT_DETACH);
    // The lower bound also rejects -1.0, which would mean that the daemon reported no entry for
    // the device.
    EXPECT_GE(utilization, 0.0);
    EXPECT_LE(utilization, 100.0);
}

}  // namespace
