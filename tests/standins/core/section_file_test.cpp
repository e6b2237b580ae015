/*
 * Checks the library calls that list, read, add and remove the [name] sections of a text file.
 * Most tests go through the fixture's add(), sections() and section(), and compare the file's
 * exact bytes beside what the calls return. Two kinds of shared state need care: the library
 * caches parsed files, and an enumeration ties the calling thread's following reads to the version
 * it listed. The cache tests therefore disguise an edit by keeping size and modification time, and
 * the last tests let processes be killed or compete while they write.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <zantoplatform/ztlib.h>
#include "core/core_testing.h"
#include "fault/fault.h"
#include "standins/core/core_fixtures.h"

namespace {

using zpe::test::exists;
using zpe::test::HashPtr;
using zpe::test::itemsOf;
using zpe::test::makeHash;
using zpe::test::makeList;
using zpe::test::Pairs;
using zpe::test::readText;
using zpe::test::writeText;

// The layout of one pair: its two strings are the key and the value, in that order. The tests on
// bad formats vary this text.
constexpr char kFormat[] = "\t%s=%s\n";

// Reads the hash's pairs in order through the public calls only.
Pairs pairsOf(const ZTLIBSZHASH* hash, const std::vector<std::string>& keys) {
    Pairs pairs;
    for (const auto& k : keys) {
        const char* v = ZTLIBCSzHashGetValue(hash, k.c_str());
        // A key that is not in the hash is left out rather than given an empty value, so that
        // {"empty", ""} and a missing key compare differently.
        if (v != nullptr) {
            pairs.emplace_back(k, v);
        }
    }
    return pairs;
}

// Provides a new, empty folder for each test and short forms of the calls on one file in it. The
// file itself does not exist until a test writes it.
class SectionFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = "/tmp/section_file_test";
        path = dir + "/rules.conf";
        std::string rm = "rm -rf " + dir;
        ASSERT_EQ(system(rm.c_str()), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // The cache lives in the process and outlasts the folder, which has the same name in each
        // test.
        ZTLIBCFileCacheDrop();
    }

    // Returns the library's own result: 0 for success, negative for a refusal. The hash belongs to
    // this function and is freed on return.
    int add(const char* section, const Pairs& pairs, const char* format = kFormat) {
        HashPtr hash = makeHash(pairs);
        return ZTLIBCFileAddSection(path.c_str(), section, hash.get(), format);
    }

    // More than a plain listing: it also pins the listed version for the calling thread, so a
    // section() call after it may not see a newer change. The tests on caching depend on this.
    std::vector<std::string> sections() {
        ZTLIBSZLIST* list = ZTLIBCSzListAlloc(512);
        EXPECT_GE(ZTLIBCFileEnumSection(path.c_str(), &list), 0);
        std::vector<std::string> names = itemsOf(list);
        ZTLIBCSzListFree(list);
        return names;
    }

    // The section's values of `keys`, in that order, followed by "<more>" when the section
    // holds other keys too; empty when it cannot be read.
    Pairs section(const char* name, const std::vector<std::string>& keys) {
        ZTLIBSZHASH* hash = ZTLIBCSzHashAlloc(1024);
        Pairs pairs;
        if (ZTLIBCFileGetSection(path.c_str(), name, &hash) == 0) {
            pairs = pairsOf(hash, keys);
            // Compares the number of pairs with the number found, so keys that the caller did not
            // ask for cannot go unnoticed.
            if (ZTLIBCSzHashCount(hash) != static_cast<int>(pairs.size())) {
                pairs.emplace_back("<more>", "");
            }
        }
        ZTLIBCSzHashFree(hash);
        return pairs;
    }

    std::string dir;
    std::string path;
};

// Follows two sections through writing, listing, reading and removal. Setting "k" twice leaves it
// before "empty", with the value "v=w", which also shows that a value may hold an equals sign.
TEST_F(SectionFileTest, RoundTripWritesTheExactTextAndReadsThePairsBack) {
    ASSERT_EQ(add("1_cpu_0_1", {{"type", "1"}, {"service", "cpu"}, {"threshold", "80 %"}}), 0);
    // Setting a key again replaces its value in its first place.
    ASSERT_EQ(add("b", {{"k", "first"}, {"empty", ""}, {"k", "v=w"}}), 0);
    EXPECT_EQ(readText(path),
              "[1_cpu_0_1]\n\ttype=1\n\tservice=cpu\n\tthreshold=80 %\n"
              "[b]\n\tk=v=w\n\tempty=\n");

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    EXPECT_EQ(sections(), (std::vector<std::string>{"1_cpu_0_1", "b"}));
    HashPtr hash = makeHash({});
    // The call takes the address of the pointer and may store another one there. The hash is
    // therefore released from its owner first, and whatever comes back is handed to the owner
    // again.
    ZTLIBSZHASH* h = hash.release();
    ASSERT_EQ(ZTLIBCFileGetSection(path.c_str(), "1_cpu_0_1", &h), 0);
    hash.reset(h);
    EXPECT_EQ(ZTLIBCSzHashCount(h), 3);
    EXPECT_EQ(pairsOf(h, {"type", "service", "threshold"}),
              (Pairs{{"type", "1"}, {"service", "cpu"}, {"threshold", "80 %"}}));
    HashPtr other = makeHash({});
    h = other.release();
    ASSERT_EQ(ZTLIBCFileGetSection(path.c_str(), "b", &h), 0);
    other.reset(h);
    EXPECT_EQ(pairsOf(h, {"k", "empty"}), (Pairs{{"k", "v=w"}, {"empty", ""}}));

    ASSERT_EQ(ZTLIBCFileRemoveSection(path.c_str(), "1_cpu_0_1"), 0);
    EXPECT_EQ(readText(path), "[b]\n\tk=v=w\n\tempty=\n");
}

// The parser is lenient where a person may have edited: comments, lines before the first header,
// lines that are no pair, blanks after a header, and CR line ends. Removal has to keep such lines
// unless they lie within the removed section.
TEST_F(SectionFileTest, HandWrittenFilesParseAndRemovalKeepsEveryOtherByte) {
    writeText(path,
              "# written by hand\n"
              "orphan=before any header\n"
              "[a]\n  first=1\r\n\n"
              "not a pair\n"
              "[b] \n\tk=v\n"
              "[a]\n\tsecond=2\n"
              "[c]\n\tlast=3");  // no final line break
    EXPECT_EQ(sections(), (std::vector<std::string>{"a", "b", "a", "c"}));

    HashPtr hash = makeHash({});
    ZTLIBSZHASH* h = hash.release();
    ASSERT_EQ(ZTLIBCFileGetSection(path.c_str(), "a", &h), 0);
    hash.reset(h);
    // Reading and removing treat a repeated name differently: a read takes the first "a" alone, so
    // "second" is not among its pairs, while the removal below takes both.
    EXPECT_EQ(ZTLIBCSzHashCount(h), 1);  // the first section of the name
    EXPECT_STREQ(ZTLIBCSzHashGetValue(h, "first"), "1");

    ASSERT_EQ(ZTLIBCFileRemoveSection(path.c_str(), "a"), 0);  // every section of the name
    EXPECT_EQ(readText(path),
              "# written by hand\norphan=before any header\n[b] \n\tk=v\n[c]\n\tlast=3");
    ASSERT_EQ(add("d", {{"x", "y"}}), 0);  // the missing line break is mended first
    EXPECT_EQ(readText(path),
              "# written by hand\norphan=before any header\n[b] \n\tk=v\n[c]\n\tlast=3\n"
              "[d]\n\tx=y\n");
}

// An add looks for its one name in the text instead of parsing every section; it must
// find exactly the headers that a reader parses.
TEST_F(SectionFileTest, AnAddIsRefusedExactlyWhenAReaderFindsTheName) {
    // A header is a line that holds nothing but [name] once the blanks and the CR around it are
    // dropped. Text before or after the brackets rules it out, and so does a blank inside them:
    // "[a ]" is not "a".
    const struct {
        const char* text;
        bool holdsA;
    } cases[] = {
        {"[a]\n", true},
        {"  [a] \t\n\tk=v\n", true},
        {"[b]\n[a]\r\n", true},
        {"[b]\n\tk=v\n[a]", true},  // the last line, without its line break
        {"x [a]\n", false},
        {"[a]b\n", false},
        {"[[a]]\n", false},
        {"[b]\n\tk=[a]\n", false},
        {"[ab]\n[ba]\n[a ]\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(path, c.text);
        const std::vector<std::string> listed = sections();
        // Asks the reader first and the writer next, on the same text, so that the two ways to
        // find a name are compared case by case.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "a") > 0, c.holdsA);
        EXPECT_EQ(add("a", {{"k", "new"}}), c.holdsA ? -1 : 0);
        if (c.holdsA) {
            EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SECTION_EXISTS);
            EXPECT_EQ(readText(path), c.text);
        }
    }
}

// Each failure must return a negative number, set a code that names the cause, and leave both the
// file and the caller's hash as they were.
TEST_F(SectionFileTest, FailuresReturnNegativeWithTheirCodeAndChangeNothing) {
    const std::string missing = dir + "/missing.conf";
    auto list = makeList();
    ZTLIBSZLIST* l = list.get();
    EXPECT_LT(ZTLIBCFileEnumSection(missing.c_str(), &l), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_FILE_NOT_FOUND);
    EXPECT_LT(ZTLIBCFileRemoveSection(missing.c_str(), "a"), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_FILE_NOT_FOUND);
    // Removing from a missing file must not create one, neither empty nor as a side effect of the
    // rewrite.
    EXPECT_FALSE(exists(missing));

    ASSERT_EQ(add("a", {{"k", "v"}}), 0);
    const std::string before = readText(path);
    EXPECT_LT(add("a", {{"k", "other"}}), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SECTION_EXISTS);
    EXPECT_LT(ZTLIBCFileRemoveSection(path.c_str(), "z"), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SECTION_NOT_FOUND);
    HashPtr hash = makeHash({});
    ZTLIBSZHASH* h = hash.get();
    EXPECT_LT(ZTLIBCFileGetSection(path.c_str(), "z", &h), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_SECTION_NOT_FOUND);
    EXPECT_EQ(ZTLIBCSzHashCount(h), 0);
    EXPECT_EQ(readText(path), before);
}

// One section that must be refused. In most cases just one of the texts is bad and the rest are
// valid.
struct InjectionCase {
    const char* what;
    std::string section;
    std::string key;
    std::string value;
    const char* format;
};

TEST_F(SectionFileTest, InjectionIsRefusedAndNothingIsWritten) {
    // Whatever is written has to read back as the same section. The key "[x" with the value "y]"
    // gives the line "[x=y]", which a reader takes for a header although neither part looks like
    // one. The key " k" would come back as "k". A format needs exactly two strings and one line
    // break at its end, and %n is refused because printf would store a number through it.
    const InjectionCase cases[] = {
        {"line feed in the name", "a\n[b", "k", "v", kFormat},
        {"carriage return in the name", "a\rb", "k", "v", kFormat},
        {"bracket in the name", "a]b", "k", "v", kFormat},
        {"line feed in the key", "n", "k\n[x]", "v", kFormat},
        {"carriage return in the key", "n", "k\r", "v", kFormat},
        {"empty key", "n", "", "v", kFormat},
        {"equals sign in the key", "n", "k=x", "v", kFormat},
        {"key and value that read as a header", "n", "[x", "y]", kFormat},
        {"key with leading blanks that would read back without them", "n", " k", "v", kFormat},
        {"line feed in the value", "n", "k", "v\n[x]", kFormat},
        {"carriage return in the value", "n", "k", "v\r", kFormat},
        {"format without its line break", "n", "k", "v", "\t%s=%s"},
        {"format with another conversion", "n", "k", "v", "\t%s=%d\n"},
        {"format with three strings", "n", "k", "v", "\t%s=%s%s\n"},
        {"format writing memory", "n", "k", "v", "%n%s=%s\n"},
        {"format with a line break inside", "n", "k", "v", "\t%s\n[x]\n=%s\n"},
        {"format with a dangling percent", "n", "k", "v", "\t%s=%s\n%"},
    };
    ASSERT_EQ(add("existing", {{"k", "v"}}), 0);
    const std::string before = readText(path);
    // Each case is tried on a file with content and on one that does not exist, since a refusal
    // must neither change the first nor create the second.
    const std::string fresh = dir + "/fresh.conf";
    for (const InjectionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid pair stands before the bad one, so a writer that checked pairs while writing
        // would leave a visible part of the section.
        HashPtr hash = makeHash({{"ok", "1"}, {c.key, c.value}});
        EXPECT_LT(ZTLIBCFileAddSection(path.c_str(), c.section.c_str(), hash.get(), c.format), 0);
        EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_BAD_PARAMETER);
        EXPECT_LT(ZTLIBCFileAddSection(fresh.c_str(), c.section.c_str(), hash.get(), c.format), 0);
        EXPECT_FALSE(exists(fresh));
    }
    EXPECT_EQ(readText(path), before);
    EXPECT_EQ(sections(), (std::vector<std::string>{"existing"}));
}

TEST_F(SectionFileTest, RewritesKeepTheModeCreateFoldersAndClearStaleTemporaries) {
    const std::string deep = dir + "/x/y/z.conf";
    // With this mask a new file asked for with mode 0644 would get 0600, so the mode has to be set
    // explicitly to reach the 0644 expected below.
    const mode_t oldMask = umask(077);
    HashPtr hash = makeHash({{"k", "v"}});
    ASSERT_EQ(ZTLIBCFileAddSection(deep.c_str(), "a", hash.get(), kFormat), 0);
    umask(oldMask);
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // whatever the umask
    ASSERT_EQ(stat((dir + "/x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    ASSERT_EQ(add("a", {{"k", "v"}}), 0);
    // A mode other than the one new files get, to show that a rewrite takes over the mode of the
    // file it replaces.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // A writer killed between creating its temporary file and renaming it left this one.
    const std::string stale = dir + "/.rules.conf.tmp-99999-7";
    writeText(stale, "[torn");
    // The old file's mtime lies ahead of the clock: the new one must still be later.
    const struct timespec future[2] = {{time(nullptr) + 1000, 5}, {time(nullptr) + 1000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), future, 0), 0);

    ASSERT_EQ(add("b", {{"k", "v"}}), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Later means a greater second, or the same second with more than the 5 nanoseconds set above.
    // Without this, a rewrite would move the time backwards, to the present clock.
    EXPECT_TRUE(st.st_mtim.tv_sec > future[1].tv_sec ||
                (st.st_mtim.tv_sec == future[1].tv_sec && st.st_mtim.tv_nsec > 5));
    EXPECT_FALSE(exists(stale));
    // The lock file is meant to stay; the stale temporary file beside it is the one that goes.
    EXPECT_TRUE(exists(dir + "/.rules.conf.lock"));
    ASSERT_EQ(ZTLIBCFileRemoveSection(path.c_str(), "a"), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Size and time cannot show these changes: the file has 9 bytes with "k=1" as with "k=2", and on
// ramfs both versions can carry the same timestamps.
TEST_F(SectionFileTest, ARewriteWithinTheSameMillisecondAtTheSameSizeIsReadAfresh) {
    // ramfs keeps coarse timestamps: two changes within one clock tick leave the same mtime
    // and ctime, as on file systems without fine-grained ones.
    if (mount("none", dir.c_str(), "ramfs", 0, nullptr) != 0) {
        // Mounting needs privileges that a test run may lack; the test is then skipped, not
        // failed.
        GTEST_SKIP() << "cannot mount ramfs: " << strerror(errno);
    }
    // Unmounts in its destructor, so the file system also goes away when an assertion leaves the
    // test early.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount(dir.c_str()); }
    } unmount{dir};

    ASSERT_EQ(add("a", {{"k", "1"}}), 0);
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "1"}}));
    ASSERT_EQ(ZTLIBCFileRemoveSection(path.c_str(), "a"), 0);
    ASSERT_EQ(add("a", {{"k", "2"}}), 0);
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "2"}}));

    // A hand edit right after the read: the same size, written in place, its mtime put back.
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string edited = "[a]\n\tk=3\n";
    ASSERT_EQ(static_cast<off_t>(edited.size()), before.st_size);
    // Opened without truncation and written at offset 0, the file remains the same inode, unlike
    // after a rewrite through a renamed temporary file.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts back the access and modification times. The change time cannot be set this way; here it
    // may still be equal because of the coarse clock.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "3"}}));
    EXPECT_EQ(sections(), (std::vector<std::string>{"a"}));
}

// The counterpart on the ordinary file system: the file looks an hour old before and after the
// edit, so neither its age nor its size and modification time may be taken as proof that it is
// unchanged.
TEST_F(SectionFileTest, AnOldFileEditedInPlaceWithItsMtimePutBackIsReadAfresh) {
    writeText(path, "[a]\n\tk=1\n");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const struct timespec old[2] = {{before.st_mtim.tv_sec - 3600, 0},
                                    {before.st_mtim.tv_sec - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "1"}}));

    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Nine bytes, the same length as the text written at first, so the size does not give the edit
    // away.
    ASSERT_EQ(pwrite(fd, "[a]\n\tk=2\n", 9, 0), 9);
    close(fd);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "2"}}));
}

// A rewrite in place at the same size, its mtime put back: only the content shows it.
void editInPlace(const std::string& path, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A text of another length would be noticed by its size and miss the point of the test. As the
    // assertions leave this helper alone, the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(static_cast<off_t>(text.size()), before.st_size);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Shows both sides of the pin: a loop over a listing sees one consistent version, while reads
// outside a listing see the current file.
TEST_F(SectionFileTest, AListingReadsTheVersionItEnumeratedAndPlainReadsSeeEveryChange) {
    writeText(path, "[a]\n\tk=1\n[b]\n\tk=1\n");
    // Old enough that its parse is cached and reused.
    const struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

    // Two plain reads with a hand edit between them: the second sees it.
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "1"}}));
    ASSERT_NO_FATAL_FAILURE(editInPlace(path, "[a]\n\tk=2\n[b]\n\tk=2\n"));
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "2"}}));

    // A listing edited half-way reads the version it enumerated, to its end; the read after
    // it, and the next listing, see the change.
    EXPECT_EQ(sections(), (std::vector<std::string>{"a", "b"}));
    // Reading "a" does not end the pin, because "b" of the same listing is still to come.
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "2"}}));
    ASSERT_NO_FATAL_FAILURE(editInPlace(path, "[a]\n\tk=3\n[b]\n\tk=3\n"));
    // The file already says 3, but "b" is read from the listed version and gives 2. It was the
    // last name of the listing, so the same question on the next line goes to the file and gives
    // 3.
    EXPECT_EQ(section("b", {"k"}), (Pairs{{"k", "2"}}));
    EXPECT_EQ(section("b", {"k"}), (Pairs{{"k", "3"}}));
    EXPECT_EQ(sections(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(section("a", {"k"}), (Pairs{{"k", "3"}}));

    // The thread's own change ends its listing's pin.
    EXPECT_EQ(sections(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(add("c", {{"k", "4"}}), 0);
    // The version just listed has no "c"; finding it means that the add ended the pin.
    EXPECT_EQ(section("c", {"k"}), (Pairs{{"k", "4"}}));

    // Another thread's reads do not use this thread's pin.
    EXPECT_EQ(sections(), (std::vector<std::string>{"a", "b", "c"}));
    // The add rewrote the file and gave it a new time, so it is made old again before the edit.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const std::string text = readText(path);
    std::string edited = text;
    // Changing the key from "k" to "K" keeps the length, and from then on the key that is found
    // tells which version was read.
    edited[edited.find("k=4")] = 'K';
    ASSERT_NO_FATAL_FAILURE(editInPlace(path, edited));
    Pairs fromOtherThread;
    // The thread is joined at once, so the two reads do not overlap; what differs is the thread
    // alone.
    std::thread([&] { fromOtherThread = section("c", {"K"}); }).join();
    EXPECT_EQ(fromOtherThread, (Pairs{{"K", "4"}}));
    EXPECT_EQ(section("c", {"k"}), (Pairs{{"k", "4"}}));  // this thread's pinned version
}

// A pair is split at its first equals sign: "j==" has the value "=". Blanks before the key are
// dropped, but blanks in the value are kept, as in " a=b ". The CR at the end of a line is not
// part of the value.
TEST_F(SectionFileTest, ASectionReadsItsPairsWhateverLiesBetweenThem) {
    const struct {
        const char* what;
        std::string text;
        Pairs expected;
    } cases[] = {
        {"a key repeated: the last value wins",
         "[a]\n\tk=1\n\tj=x\n\tk=22\n",
         {{"k", "22"}, {"j", "x"}}},
        {"blank lines, comments and line ends with CR",
         "[a]\r\n\n  k=1\r\n# note\n\tj=\r\n",
         {{"k", "1"}, {"j", ""}}},
        {"no final line break", "[a]\n\tk=1\n\tj=2", {{"k", "1"}, {"j", "2"}}},
        {"values holding = and blanks", "[a]\n\tk= a=b \n\tj==\n", {{"k", " a=b "}, {"j", "="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(path, c.text);
        // Makes the read parse the new text, so that no case can be answered from the one before.
        ZTLIBCFileCacheDrop();
        EXPECT_EQ(section("a", {"k", "j"}), c.expected);
    }
}

// Reading a section sets each of its pairs through the public hash call, so a fault in that call
// has to fail the read.
TEST_F(SectionFileTest, AFailingHashSetFailsTheReadAndEverySetIsCounted) {
    writeText(path, "[a]\n\tk=1\n\tj=2\n\ti=3\n");
    ZPlatFaultReset();
    EXPECT_EQ(section("a", {"k", "j", "i"}), (Pairs{{"k", "1"}, {"j", "2"}, {"i", "3"}}));
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzHashSetValue"), 3);

    ZPlatFaultReset();
    // Lets "k" through and fails on "j". The count of 2 below shows that the read stops there and
    // does not go on to "i".
    ZPlatFaultSet("ZTLIBCSzHashSetValue", 1, 1);
    // An empty hash makes no set calls, so it does not use up the fault meant for the read.
    HashPtr hash = makeHash({});
    ZTLIBSZHASH* h = hash.get();
    EXPECT_LT(ZTLIBCFileGetSection(path.c_str(), "a", &h), 0);
    EXPECT_EQ(ZTLIBCErrGet(), ZTLIB_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(ZPlatCallCount("ZTLIBCSzHashSetValue"), 2);
    ZPlatFaultReset();
}

// Reads every reported index written to `fd` until end of file.
std::set<int> readReported(int fd) {
    std::set<int> reported;
    int index = 0;
    // Ends when the last write end of the pipe is closed. The parent has to close its own copy, or
    // this loop would wait forever.
    while (read(fd, &index, sizeof index) == static_cast<ssize_t>(sizeof index)) {
        reported.insert(index);
    }
    return reported;
}

Pairs pairsForIndex(int i) {
    // The content follows from the index alone, so a section can be checked without having been
    // remembered. The padding has 200 to 249 characters; index 57 gives 207.
    return {{"type", std::to_string(i)}, {"padding", std::string(200 + i % 50, 'x')}};
}

// In each round a child adds sections without pause and is killed after a random delay. A section
// reported through the pipe had been added successfully, so it must be in the file at the end,
// complete and once.
TEST_F(SectionFileTest, AWriterKilledAtAnyMomentLeavesAFileWithEveryAddedSection) {
    // A fixed seed repeats the same delays in each run, although what the child is doing when it
    // is killed still depends on the scheduler.
    std::mt19937 random(20261222);
    std::set<int> reported;
    int next = 0;
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            // Has no end of its own: the child leaves this loop when it is killed, and so does not
            // run on into the parent's code.
            for (int i = next;; ++i) {
                HashPtr hash = makeHash(pairsForIndex(i));
                const std::string name = "s" + std::to_string(i);
                if (ZTLIBCFileAddSection(path.c_str(), name.c_str(), hash.get(), kFormat) == 0) {
                    (void)!write(fds[1], &i, sizeof i);
                }
            }
        }
        close(fds[1]);
        // Between 1,000 and 20,999 microseconds, so that some kills come early and others after
        // many additions.
        usleep(1000 + random() % 20000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Reading after the child is gone is possible because the pipe keeps what was written. The
        // write ends are closed by then, so the read comes to an end.
        const std::set<int> now = readReported(fds[0]);
        close(fds[0]);
        reported.insert(now.begin(), now.end());
        if (!now.empty()) {
            next = *now.rbegin() + 1;
        }
        // A section added but killed before it could report: skip its index next time.
        const std::vector<std::string> names =
            exists(path) ? sections() : std::vector<std::string>{};
        for (const auto& name : names) {
            // Names have the form "s12", so the number starts at the second character. Trying a
            // name again that is already there would be refused.
            next = std::max(next, std::stoi(name.substr(1)) + 1);
        }
    }
    ZTLIBCFileCacheDrop();
    const std::vector<std::string> names = sections();
    const std::set<std::string> unique(names.begin(), names.end());
    // The set drops repeated names; equal sizes mean that no section was written twice.
    EXPECT_EQ(unique.size(), names.size());
    for (int i : reported) {
        // Checked in one direction only: a section may be in the file without a report, when the
        // kill came between adding and reporting.
        EXPECT_TRUE(unique.count("s" + std::to_string(i))) << "lost section s" << i;
    }
    for (const auto& name : names) {
        const int i = std::stoi(name.substr(1));
        // Compares the pairs in full, so a section that was cut off or mixed with another fails
        // here.
        EXPECT_EQ(section(name.c_str(), {"type", "padding"}), pairsForIndex(i)) << name;
    }
    EXPECT_FALSE(reported.empty());  // the writers did get sections in
    // At most the temporary file of the last killed writer is left.
    int temporaries = 0;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = readdir(d)) {
        // Adds 1 for each name that starts with the 16 characters given.
        temporaries += strncmp(e->d_name, ".rules.conf.tmp-", 16) == 0;
    }
    closedir(d);
    // Each writer clears what an earlier one left before it renames its own file, so leftovers do
    // not pile up over the 30 rounds.
    EXPECT_LE(temporaries, 1);
}

// Adding reads the file and replaces it. If two processes did so at the same time, the later one
// would drop the other's section, so 1600 surviving sections show that they take turns.
TEST_F(SectionFileTest, EightProcessesAddingAtOnceLoseNoSection) {
    constexpr int kProcesses = 8;
    constexpr int kEach = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                HashPtr hash = makeHash({{"p", std::to_string(p)}, {"i", std::to_string(i)}});
                // Process and index together make the name unique, as in "3_17", so no addition
                // may be refused because its name exists.
                const std::string name = std::to_string(p) + "_" + std::to_string(i);
                failures +=
                    ZTLIBCFileAddSection(path.c_str(), name.c_str(), hash.get(), kFormat) != 0;
            }
            // Reports failed additions through the exit status, and leaves without running the
            // parent's exit handlers.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names = sections();
    ASSERT_EQ(names.size(), static_cast<size_t>(kProcesses * kEach));
    // Both checks below need sorted names: adjacent_find then finds equal names side by side, and
    // binary_search requires the order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(std::binary_search(names.begin(), names.end(),
                                           std::to_string(p) + "_" + std::to_string(i)));
        }
    }
}

}  // namespace
