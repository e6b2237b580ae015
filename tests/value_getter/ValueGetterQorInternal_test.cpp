/*
 * Checks ValueGetterQorInternal against real files and mounts: a count of crash dumps with a
 * digest over them, and the used share of the file systems at / and /tmp. The cases put dumps
 * beneath the volume and crash directories, mount something over /tmp or make FSInfoGet fail, then
 * compare GetValue, the digest that GetHash gives after it, and the captured log. This state is
 * shared by the whole process, so the fixture clears dumps and faults around each case and
 * TmpMount takes its mount away. The cases need the rights to write to / and to mount.
 */
#include <zantoperfevent/ValueGetterQorInternal.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using ZANTO_PERF_EVENT::ValueGetterQorInternal;
using ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TYPE;

constexpr auto kRootUsage = ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_ROOT_USAGE;
constexpr auto kTmpUsage = ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_TMP_USAGE;
constexpr auto kCrashDump = ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CRASH_DUMP;

// md5 of "{}", the text of the empty dump list.
constexpr const char* kEmptyListDigest = "99914b932bd37a50b983c5e7c90ae93b";

// Writes a dump file with the given modification time (seconds since the epoch).
void writeDump(const std::string& path, time_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << "core";
    // Set after the stream has closed the file, since writing would move the modification time to
    // now. Whole seconds keep the digest the same from run to run.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Mounts a file system over /tmp for one case and takes it away again.
class TmpMount {
  public:
    // A failed mount does not throw; a case has to ask mounted() before it relies on /tmp.
    TmpMount(const char* source, const char* type, unsigned long flags, const char* options)
        : _mounted(mount(source, "/tmp", type, flags, options) == 0) {}
    ~TmpMount() {
        // Without this check a failed mount would end in detaching whatever was mounted on /tmp
        // before. MNT_DETACH lets the unmount succeed even while a file there is still open.
        if (_mounted) {
            umount2("/tmp", MNT_DETACH);
        }
    }
    // A copy would unmount /tmp a second time.
    TmpMount(const TmpMount&) = delete;
    TmpMount& operator=(const TmpMount&) = delete;
    bool mounted() const { return _mounted; }

  private:
    bool _mounted;
};

// Every case starts without volumes and without a crash directory.
class ValueGetterQorInternalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        removeDumpPlaces();
        ZPlatFaultReset();
    }
    void TearDown() override {
        removeDumpPlaces();
        ZPlatFaultReset();
    }

    // Deletes every entry of / whose name begins with "volume", such as /volume1 and /volumeUSB1,
    // and all of /var/crash, so the tests must run where these may be lost. Paths that do not
    // exist are no error.
    static void removeDumpPlaces() {
        for (const fs::directory_entry& entry : fs::directory_iterator("/")) {
            if (entry.path().filename().string().rfind("volume", 0) == 0) {
                fs::remove_all(entry.path());
            }
        }
        fs::remove_all("/var/crash");
    }
};

TEST_F(ValueGetterQorInternalTest, NoDumpCountsZeroAndDigestsTheEmptyList) {
    for (bool crashDirExists : {false, true}) {
        SCOPED_TRACE(crashDirExists ? "empty crash directory" : "no crash directory");
        if (crashDirExists) {
            fs::create_directories("/var/crash");
        }
        fs::create_directories("/volume1/@empty");  // a volume without dumps
        ValueGetterQorInternal getter("", kCrashDump);
        // The digest is empty until GetValue has run; after that even an empty list has one.
        EXPECT_EQ(getter.GetHash(), "");
        EXPECT_EQ(getter.GetValue(), 0.0);
        EXPECT_EQ(getter.GetHash(), kEmptyListDigest);
    }
}

TEST_F(ValueGetterQorInternalTest, TheDigestFollowsTheDumpsAndTheirModificationTimes) {
    writeDump("/volume1/@a.core", 1000);
    writeDump("/var/crash/@b.core", 2000);
    ValueGetterQorInternal getter("", kCrashDump);

    EXPECT_EQ(getter.GetValue(), 2.0);
    // md5 of {"/var/crash/@b.core":2000,"/volume1/@a.core":1000}
    EXPECT_EQ(getter.GetHash(), "43bc769cbb62dbc4f04b4c34411dba2d");
    // A second look at unchanged dumps must give the same digest, so nothing may pile up in the
    // getter between calls.
    const std::string both = getter.GetHash();
    EXPECT_EQ(getter.GetValue(), 2.0);
    EXPECT_EQ(getter.GetHash(), both);
    // The digest belongs to one getter: a new one starts empty although another has already
    // measured.
    EXPECT_EQ(ValueGetterQorInternal("other", kCrashDump).GetHash(), "");

    writeDump("/volume1/@a.core", 3000);  // rewritten
    // The count stays 2, so only the digest tells that a dump was replaced: its time went from
    // 1000 to 3000.
    EXPECT_EQ(getter.GetValue(), 2.0);
    const std::string rewritten = getter.GetHash();
    EXPECT_NE(rewritten, both);
    EXPECT_EQ(rewritten.size(), 32u);

    fs::remove("/var/crash/@b.core");
    EXPECT_EQ(getter.GetValue(), 1.0);
    EXPECT_NE(getter.GetHash(), rewritten);
    EXPECT_NE(getter.GetHash(), both);
}

TEST_F(ValueGetterQorInternalTest, CountsOnlyAtDumpsInTheTopDirectories) {
    struct Case {
        const char* path;
        bool counted;
    };
    // A dump counts when its name begins with @ and ends in .core and it lies directly in a volume
    // or in /var/crash. The other rows each break one of these conditions, as "@i.core.1" does
    // with its ending.
    const Case cases[] = {
        {"/volume1/@a.core", true},        {"/volume2/@b.core", true},
        {"/volumeUSB1/@c.core", true},     {"/var/crash/@d.core", true},
        {"/volume1/sub/@e.core", false},   {"/volume1/@sub/@f.core", false},
        {"/var/crash/sub/@g.core", false}, {"/volume1/h.core", false},
        {"/volume1/@i.core.1", false},     {"/volume1/x@j.core", false},
        {"/var/crash/k.core", false},
    };
    double counted = 0;
    for (const Case& c : cases) {
        writeDump(c.path, 1000);
        counted += c.counted ? 1 : 0;
    }
    // All the files exist by now and are counted in one call, so a wrong total (4 is expected)
    // does not tell which path caused it.
    ValueGetterQorInternal getter("", kCrashDump);
    EXPECT_EQ(getter.GetValue(), counted);
}

TEST_F(ValueGetterQorInternalTest, VolumeDumpsCountWithoutACrashDirectory) {
    writeDump("/volume1/@a.core", 1000);
    zpe::test::LogCapture capture;
    ValueGetterQorInternal getter("", kCrashDump);
    EXPECT_EQ(getter.GetValue(), 1.0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ValueGetterQorInternalTest, ADumpThatVanishesBeforeItsStatFailsAndKeepsTheDigest) {
    writeDump("/volume1/@a.core", 1000);
    ValueGetterQorInternal getter("", kCrashDump);
    // A first good count gives the getter a digest that the later failure could overwrite.
    ASSERT_EQ(getter.GetValue(), 1.0);
    const std::string before = getter.GetHash();

    // A dangling link is listed by the expansion, and its stat fails as a removed file's.
    fs::create_symlink("/volume1/@gone", "/volume1/@gone.core");
    zpe::test::LogCapture capture;
    EXPECT_EQ(getter.GetValue(), -1.0);
    EXPECT_EQ(getter.GetHash(), before);
    EXPECT_EQ(
        capture.linesWithoutNumbers(),
        std::vector<std::string>{
            "ValueGetter:N Fail to stat the coredump files, Error=No such file or directory"});
}

TEST_F(ValueGetterQorInternalTest, AVolumeThatCannotBeReadStopsTheCount) {
    // The dump in /var/crash is there so that skipping the unreadable volume would give 1 instead
    // of the expected -1.
    writeDump("/volume1/@a.core", 1000);
    writeDump("/var/crash/@b.core", 1000);
    fs::permissions("/volume1", fs::perms::owner_all);
    // Root reads any directory; an unprivileged child cannot read /volume1.
    EXPECT_EXIT(
        {
            openlog("zpe-test", LOG_PERROR, LOG_USER);
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                // Code 2 sets a failed change of user apart from a wrong result, which exits with
                // 1. The group is changed first because the process may no longer do so once it
                // has given up root.
                _exit(2);
            }
            ValueGetterQorInternal getter("", kCrashDump);
            const bool failed = getter.GetValue() == -1.0 && getter.GetHash().empty();
            _exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "ValueGetter:[0-9]+ Fail to glob the coredump files, Error=Permission denied");
}

TEST_F(ValueGetterQorInternalTest, OtherResourcesHaveNoValueAndReadNothing) {
    writeDump("/volume1/@a.core", 1000);
    zpe::test::LogCapture capture;
    for (int resource : {0, 4, 5, 6, 7, 11, -1}) {
        SCOPED_TRACE(resource);
        ValueGetterQorInternal getter("", static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(resource));
        EXPECT_EQ(getter.GetValue(), -1.0);
        EXPECT_EQ(getter.GetHash(), "");
    }
    // The unhandled types must not even ask for file system figures, and the empty digest above
    // shows that the existing dump was not looked at either.
    EXPECT_EQ(ZPlatCallCount("FSInfoGet"), 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ValueGetterQorInternalTest, TmpUsageIsTheUsedShareOfItsFileSystem) {
    TmpMount tmp("zpe-test-tmp", "tmpfs", 0, "size=4m");
    ASSERT_TRUE(tmp.mounted()) << "cannot mount a tmpfs on /tmp";
    ValueGetterQorInternal getter("", kTmpUsage);
    EXPECT_NEAR(getter.GetValue(), 0.0, 0.5);

    // One quarter of the 4 MiB file system, so each file added below raises the usage by 25
    // points: 25, 50, 75.
    const std::string mebibyte(size_t{1024} * 1024, 'x');
    for (double expected : {25.0, 50.0, 75.0}) {
        std::ofstream("/tmp/fill-" + std::to_string(static_cast<int>(expected))) << mebibyte;
        EXPECT_NEAR(getter.GetValue(), expected, 0.5);
    }
    // Each result obtained has to be given back, so the two counts must agree.
    EXPECT_EQ(ZPlatCallCount("FSInfoGet"), ZPlatCallCount("FSInfoFree"));
}

TEST_F(ValueGetterQorInternalTest, RootUsageMatchesTheRootFileSystem) {
    struct statvfs vfs;
    ASSERT_EQ(statvfs("/", &vfs), 0);
    // Guards the division below.
    ASSERT_GT(vfs.f_blocks, 0u);
    // Uses f_bfree, which includes the blocks reserved for root, and not f_bavail: 400 free of
    // 1000 blocks give 60 percent.
    const double expected =
        100.0 - static_cast<double>(vfs.f_bfree) / static_cast<double>(vfs.f_blocks) * 100.0;
    // Loose: other programs write to the root file system meanwhile.
    EXPECT_NEAR(ValueGetterQorInternal("", kRootUsage).GetValue(), expected, 1.0);
}

// /proc reports zero blocks, so a share would divide by zero. The getter answers -1 without a log
// line, unlike a failed FSInfoGet, which is logged.
TEST_F(ValueGetterQorInternalTest, AFileSystemWithoutBlocksHasNoUsage) {
    TmpMount tmp("/proc", nullptr, MS_BIND, nullptr);
    ASSERT_TRUE(tmp.mounted()) << "cannot bind /proc on /tmp";
    zpe::test::LogCapture capture;
    EXPECT_EQ(ValueGetterQorInternal("", kTmpUsage).GetValue(), -1.0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ValueGetterQorInternalTest, FailingFileSystemFiguresAreLogged) {
    for (auto resource : {kRootUsage, kTmpUsage}) {
        SCOPED_TRACE(resource);
        // Set again for each resource, as one setting covers a single failing call.
        ZPlatFaultSet("FSInfoGet", 0, 1);
        zpe::test::LogCapture capture;
        EXPECT_EQ(ValueGetterQorInternal("", resource).GetValue(), -1.0);
        EXPECT_EQ(capture.linesWithoutNumbers(),
                  std::vector<std::string>{"ValueGetter:N Error to Get FSINFO."});
    }
}

}  // namespace
