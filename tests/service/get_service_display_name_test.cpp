/*
 * Checks how ZANTOPerfEventGetServiceDisplayName turns a service name and a language into a text
 * in the caller's buffer. A name that starts with "pkgctl-" is looked up in the package's INFO
 * file; another one goes through its .cfg file, whose displayname value names a section and a key
 * in the language's strings file. When a step finds nothing, the answer is the name itself,
 * without the package prefix. The fixture builds these folders anew for each test, and the
 * platform's fault hooks count calls and make one fail.
 */
#include <zantoperfevent/service_display_name.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

// This folder and the two below are emptied by SetUp(), with all they hold. Run these tests on a
// system whose packages and settings may be lost.
const fs::path kPackages = "/var/packages";
const fs::path kServiceConfig = "/usr/zanto/etc/zantoservice.d";
const fs::path kTextsRoot = "/usr/zanto/zantoman/webman/texts";

// A byte that the function never writes, to tell untouched bytes from written ones.
constexpr char kUntouched = '\x7f';

// Creates missing folders on the way, since an ofstream would fail without them, and replaces a
// file that exists. A failed assertion leaves this function but not the calling test.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// What one call gave back. The text stays empty unless the result is 1.
struct Answer {
    int result;
    std::string text;  // up to the first NUL of the buffer
};

// Holds a small set of packages, service files and texts, together with a checked way to call the
// function. The tests add files of their own on top, and the next SetUp() removes them.
class GetServiceDisplayNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const fs::path& dir : {kPackages, kServiceConfig, kTextsRoot}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        // Clears the injected faults and the call counts. The tests that expect a count of zero
        // depend on starting from here.
        ZPlatFaultReset();

        // The packages cover the steps of the lookup: "abc" has a text for a language and a
        // general one, "plain" has the general one alone, and "nokeys" has neither.
        writeFile(kPackages / "abc" / "INFO",
                  "package=\"abc\"\ndisplayname=\"ABC\"\ndisplayname_enu=\"ABC in English\"\n");
        writeFile(kPackages / "plain" / "INFO", "displayname=\"Plain package\"\n");
        writeFile(kPackages / "nokeys" / "INFO", "version=\"1.0\"\n");
        // The language keys here have codes of 26, 18 and 19 letters, so the answer tells at which
        // length the key was cut.
        writeFile(kPackages / "longlang" / "INFO",
                  "displayname=\"Default\"\n"
                  "displayname_abcdefghijklmnopqrstuvwxyz=\"Whole code\"\n"
                  "displayname_abcdefghijklmnopqr=\"Eighteen\"\n"
                  "displayname_abcdefghijklmnopqrs=\"Nineteen\"\n");

        // A displayname has the form section:key and is split at its first colon. "x:y:z"
        // therefore means the key "y:z" in section "x"; the strings file below also has a key "y",
        // which would be found if the value were split elsewhere.
        writeFile(kServiceConfig / "svcref.cfg", "displayname=app:title\ncgroup=svcref\n");
        writeFile(kServiceConfig / "svccolons.cfg", "displayname=x:y:z\n");
        writeFile(kServiceConfig / "svcplain.cfg", "displayname=Plain Name\n");
        writeFile(kServiceConfig / "svcnosection.cfg", "displayname=missing:title\n");
        writeFile(kServiceConfig / "svcnodisplay.cfg", "cgroup=svcnodisplay\n");

        writeFile(kTextsRoot / "enu" / "strings",
                  "[app]\ntitle=\"App Title\"\n[x]\ny=\"Only y\"\ny:z=\"Section x, key y:z\"\n");
        // French has the section "app" but no "title" in it, so a missing key can be told from a
        // missing language folder.
        writeFile(kTextsRoot / "fre" / "strings", "[app]\nsubtitle=\"Sous-titre\"\n");
    }
    // Keeps a fault that was set here from failing a call in a later test.
    void TearDown() override { ZPlatFaultReset(); }

    // Calls the function with a buffer of `size` bytes inside a larger one, and checks that
    // nothing beyond `size` was written and that the written part is a terminated,
    // zero-filled text.
    static Answer call(const char* service, const char* language, int size = 128) {
        // The 16 extra bytes behind the usable part serve as a guard: if one of them no longer
        // holds kUntouched, the function wrote past the size it was given.
        std::vector<char> buf(static_cast<size_t>(size) + 16, kUntouched);
        Answer answer;
        answer.result = ZANTOPerfEventGetServiceDisplayName(service, buf.data(), size, language);
        for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], kUntouched) << "byte " << i << " written beyond the buffer";
        }
        if (answer.result == 1) {
            // strnlen stops at the size given, so a text without its NUL yields length == size and
            // fails the check below instead of being read beyond the buffer.
            const size_t length = strnlen(buf.data(), static_cast<size_t>(size));
            EXPECT_LT(length, static_cast<size_t>(size)) << "text not terminated";
            for (size_t i = length; i < static_cast<size_t>(size); ++i) {
                // The rest of the buffer must be zeroed as well, not just the one byte after the
                // text. With "ABC" in 128 bytes, the bytes 3 to 127 are zero.
                EXPECT_EQ(buf[i], '\0') << "byte " << i << " not zero-filled";
            }
            answer.text.assign(buf.data(), std::min(length, static_cast<size_t>(size)));
        }
        return answer;
    }

    // One question and its expected text. It has no expected result, because names that are not
    // found are answered with 1 too.
    struct Case {
        std::string service;
        std::string language;
        std::string expected;
    };

    // Each case answers its expected text, with result 1, into a buffer of 128 bytes.
    static void expectAnswers(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE("service \"" + c.service + "\", language \"" + c.language + "\"");
            const Answer answer = call(c.service.c_str(), c.language.c_str());
            EXPECT_EQ(answer.result, 1);
            EXPECT_EQ(answer.text, c.expected);
        }
    }
};

// The order is the key with the language code, then the plain displayname, then the package name.
// "abc" has an English text, so French and the empty language both get the general "ABC".
TEST_F(GetServiceDisplayNameTest, PackagesAnswerFromTheirInformationFile) {
    expectAnswers({
        {"pkgctl-abc", "enu", "ABC in English"},
        {"pkgctl-abc", "fre", "ABC"},
        {"pkgctl-abc", "", "ABC"},
        {"pkgctl-plain", "enu", "Plain package"},
        {"pkgctl-nokeys", "enu", "nokeys"},
        {"pkgctl-noinfo", "enu", "noinfo"},
        {"pkgctl-", "enu", ""},
        // The key holds at most 31 characters: "displayname_" and 19 of the code.
        {"pkgctl-longlang", "abcdefghijklmnopqrstuvwxyz", "Nineteen"},
        {"pkgctl-longlang", "abcdefghijklmnopqrs", "Nineteen"},
        {"pkgctl-longlang", "abcdefghijklmnopqr", "Eighteen"},
        // Without its dash the prefix is no package prefix.
        {"pkgctlabc", "enu", "pkgctlabc"},
    });
}

// There is no fallback to another language: the English title exists, yet "fre" and "ger" get the
// service name. A displayname without a colon, as in "svcplain", is not shown either; the service
// name is.
TEST_F(GetServiceDisplayNameTest, ServicesAnswerFromTheLocalizedTexts) {
    expectAnswers({
        {"svcref", "enu", "App Title"},
        {"svcref", "fre", "svcref"},
        {"svcref", "ger", "svcref"},
        {"svccolons", "enu", "Section x, key y:z"},
        {"svcplain", "enu", "svcplain"},
        {"svcnosection", "enu", "svcnosection"},
        {"svcnodisplay", "enu", "svcnodisplay"},
        {"unknown", "enu", "unknown"},
        {"", "enu", ""},
    });
}

TEST_F(GetServiceDisplayNameTest, NamesThatWouldLeaveTheirFolderOpenNothing) {
    // Each planted file is one that the name would reach if it were put into the path.
    const std::string planted = "displayname=\"Planted\"\n";
    // The planted files make a wrong path visible: if a name such as ".." were used in the path,
    // the answer would be "Planted".
    writeFile(kPackages / "INFO", planted);                  // "." and the empty name
    writeFile("/var/INFO", planted);                         // ".."
    writeFile("/var/secret/INFO", planted);                  // "../secret"
    writeFile(kPackages / "abc" / "sub" / "INFO", planted);  // "abc/sub"
    const std::string longName(1100, 'p');                   // cuts the path short
    // Refused names are still answered with the text behind the prefix. The long one has 1100
    // characters and is cut to 127, which with the NUL fills the 128 bytes of call().
    expectAnswers({
        {"pkgctl-.", "enu", "."},
        {"pkgctl-..", "enu", ".."},
        {"pkgctl-", "enu", ""},
        {"pkgctl-../secret", "enu", "../secret"},
        {"pkgctl-abc/sub", "enu", "abc/sub"},
        {"pkgctl-" + longName, "enu", longName.substr(0, 127)},
    });
    // The answers alone could also come from a file that was opened but lacked the key. The count
    // since SetUp() shows that the key reader was not called for these names.
    EXPECT_EQ(ZPlatCallCount("ZTLIBCFileGetKeyValue"), 0);

    // The same idea for the language, which becomes a folder name below the texts.
    // "enu/../../planted" starts with a folder that exists, so checking the beginning of the code
    // would not be enough.
    const std::string plantedTexts = "[app]\ntitle=\"Planted\"\n";
    writeFile(kTextsRoot / "strings", plantedTexts);                // "." and ""
    writeFile(kTextsRoot.parent_path() / "strings", plantedTexts);  // ".."
    writeFile(kTextsRoot.parent_path() / "planted" / "strings", plantedTexts);
    expectAnswers({
        {"svcref", ".", "svcref"},
        {"svcref", "..", "svcref"},
        {"svcref", "", "svcref"},
        {"svcref", "../planted", "svcref"},
        {"svcref", "enu/../../planted", "svcref"},
    });
    EXPECT_EQ(ZPlatCallCount("ParseTexts"), 0);
}

// The size includes the terminating NUL. "App Title" has 9 characters: 10 bytes hold it whole, 9
// bytes give "App Titl", and 1 byte gives an empty text. Cutting is no error, so the result stays
// 1.
TEST_F(GetServiceDisplayNameTest, TextsAreCutToTheBufferAndTerminated) {
    struct SizeCase {
        const char* service;
        int size;
        const char* expected;
    };
    // The cases take the different routes to an answer, the localized text, the package file and
    // the plain name, because each of them has to respect the size.
    const std::vector<SizeCase> cases = {
        {"svcref", 1, ""},           {"svcref", 4, "App"},  {"svcref", 9, "App Titl"},
        {"svcref", 10, "App Title"}, {"pkgctl-abc", 1, ""}, {"pkgctl-abc", 4, "ABC"},
        {"pkgctl-noinfo", 4, "noi"}, {"unknown", 4, "unk"}, {"unknown", 200, "unknown"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " into " + std::to_string(c.size) + " bytes");
        const Answer answer = call(c.service, "enu", c.size);
        EXPECT_EQ(answer.result, 1);
        EXPECT_EQ(answer.text, c.expected);
    }
}

// Each bad argument has to give -1, leave the buffer as it was and log exactly one line that names
// the argument.
TEST_F(GetServiceDisplayNameTest, BadArgumentsWriteNothingAndLog) {
    // One call with a single bad argument; the others are valid, so that the message expected can
    // come from that one alone.
    struct BadCase {
        const char* what;
        const char* service;
        bool nullBuffer;
        int size;
        const char* language;
        const char* message;
    };
    const std::vector<BadCase> cases = {
        {"null service", nullptr, false, 16, "enu",
         "get_service_display_name:N String szService should not be NULL."},
        {"null buffer", "svcref", true, 16, "enu",
         "get_service_display_name:N String szDisplayName should not be NULL."},
        {"zero size", "svcref", false, 0, "enu",
         "get_service_display_name:N Size cbDisplayName should be positive."},
        {"negative size", "pkgctl-abc", false, -1, "enu",
         "get_service_display_name:N Size cbDisplayName should be positive."},
        {"null language", "pkgctl-abc", false, 16, nullptr,
         "get_service_display_name:N String szLanguage should not be NULL."},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[16];
        std::memset(buf, kUntouched, sizeof(buf));
        zpe::test::LogCapture log;
        EXPECT_EQ(ZANTOPerfEventGetServiceDisplayName(c.service, c.nullBuffer ? nullptr : buf,
                                                      c.size, c.language),
                  -1);
        // Both strings are built with an explicit length, so the comparison covers the 16 bytes
        // and does not stop at a NUL.
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), kUntouched));
        EXPECT_EQ(log.linesWithoutNumbers(), std::vector<std::string>{c.message});
    }
}

// Falling back to the name is a normal outcome, not an error: a missing section or a missing INFO
// file must leave no line in the log.
TEST_F(GetServiceDisplayNameTest, AnswersSilently) {
    zpe::test::LogCapture log;
    EXPECT_EQ(call("svcnosection", "enu").text, "svcnosection");
    EXPECT_EQ(call("pkgctl-noinfo", "enu").text, "noinfo");
    EXPECT_TRUE(log.lines().empty());
}

// An exception inside the function must not reach the caller, who gets -1 and one log line
// instead. The buffer stays untouched, so the answer is not written before the parser has
// succeeded.
TEST_F(GetServiceDisplayNameTest, AParserFailureFailsTheCallWithTheBufferUntouched) {
    // Skips no call and fails one: the first ParseTexts fails and the next works again, which the
    // last line of this test uses.
    ZPlatFaultSet("ParseTexts", 0, 1);
    char buf[16];
    std::memset(buf, kUntouched, sizeof(buf));
    {
        zpe::test::LogCapture log;
        EXPECT_EQ(ZANTOPerfEventGetServiceDisplayName("svcref", buf, sizeof(buf), "enu"), -1);
        const std::vector<std::string> lines = log.linesWithoutNumbers();
        // Has to be an assertion, since the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 is a test for a prefix. The text of the exception follows it and
        // is left open.
        EXPECT_EQ(lines[0].rfind("exported_call:N ZANTOPerfEventGetServiceDisplayName stopped by "
                                 "an exception: ",
                                 0),
                  0u)
            << lines[0];
    }
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), kUntouched));
    // The failure leaves nothing behind: the same question is answered normally as soon as the
    // fault is used up.
    EXPECT_EQ(call("svcref", "enu").text, "App Title");
}

}  // namespace
