/*
 * Passes bodies that return or throw to zpe::guardExportedCall and checks the value handed back
 * together with the log lines written meanwhile, one table row per kind of ending.
 */
#include <zantoutil/exported_call.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

TEST(ExportedCallTest, AnExceptionBecomesTheFailureValueAndOneLine) {
    struct Case {
        const char* name;
        std::function<int()> body;
        int result;
        // Expected log text with the source line number replaced by N, so that edits to the
        // guard's source do not break the rows.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"no exception: the body's result", [] { return 7; }, 7, {}},
        {"a standard exception",
         []() -> int { throw std::runtime_error("Exceeded stackLimit in readValue()."); },
         -1,
         {"exported_call:N ZANTOPerfEventCall stopped by an exception: Exceeded stackLimit in "
          "readValue()."}},
        {"out of memory",
         []() -> int { throw std::bad_alloc(); },
         -1,
         {"exported_call:N ZANTOPerfEventCall stopped by an exception: std::bad_alloc"}},
        {"something that is no std::exception",
         []() -> int { throw 42; },
         -1,
         {"exported_call:N ZANTOPerfEventCall stopped by an exception of an unknown type"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps one row's line out of the next row's comparison.
        zpe::test::LogCapture capture;
        // The -1 is the caller's choice of failure value; the first row's 7 shows that it is not
        // used when the body returns.
        EXPECT_EQ(zpe::guardExportedCall("ZANTOPerfEventCall", -1, c.body), c.result);
        EXPECT_EQ(capture.linesWithoutNumbers(), c.lines);
    }
}

}  // namespace
