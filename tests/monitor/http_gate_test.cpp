// The gate's verdict on whole request heads, at the edges of what it hands to the HTTP
// library. What a client then sees, headers and all, is in http_listener_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "http_gate.h"

namespace {

using zpe::monitor::checkRequestHead;
using zpe::monitor::GateLimits;

// A head of `request` with `lines` header lines "X-N: v" after "Host: h".
std::string headWithLines(const std::string& request, size_t lines) {
    std::string head = request + "\r\nHost: h\r\n";
    for (size_t i = 1; i < lines; ++i) {
        head += "X-" + std::to_string(i) + ": v\r\n";
    }
    return head + "\r\n";
}

TEST(HttpGateTest, RefusesWhatTheLibraryWouldAnswerOrReadAnotherWay) {
    const GateLimits limits;
    const struct {
        std::string head;
        unsigned status;  // 0: handed over
        const char* text;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, ""},
        {"GET / HTTP/1.1\nHost: h\n\n", 0, ""},
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 0, ""},
        // One Host: a second one could name another host than the one checked.
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n\r\n", 400,
         "the header Host is given twice"},
        {"GET / HTTP/1.0\r\nhost: 127.0.0.1\r\nHOST: 127.0.0.1\r\n\r\n", 400,
         "the header Host is given twice"},
        {"GET / HTTP/1.1\r\n\r\n", 400, "an HTTP/1.1 request names its host once"},
        // Two lengths or codings of a body, even of none, are read differently by each.
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n", 400,
         "the header Content-Length is given twice"},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400, "the header Transfer-Encoding is given twice"},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "a GET carries no body"},
        // The library would answer an expectation with an interim response of its own.
        {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", 417,
         "a GET carries no body to expect"},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", 405,
         "read-only: GET and HEAD only"},
        // The library keeps a record of every header line: their number is bounded too.
        {headWithLines("GET / HTTP/1.1", limits.maxHeaderLines), 0, ""},
        {headWithLines("GET / HTTP/1.1", limits.maxHeaderLines + 1), 431,
         "more than 100 header lines"},
        {"\r\n" + headWithLines("GET / HTTP/1.1", limits.maxHeaderLines), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 120));
        const zpe::monitor::HeadVerdict verdict = checkRequestHead(c.head, limits);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.text, c.status == 0 ? std::string() : std::string(c.text) + "\n");
    }
}

}  // namespace
