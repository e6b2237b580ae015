#ifndef ZPE_MONITOR_HTTP_CLIENT_H
#define ZPE_MONITOR_HTTP_CLIENT_H

// The monitor's one HTTP client: a request to an Alertmanager or to a monitor's listener,
// over http or https, one request per connection, redirects not followed. Boost.Beast
// writes the request and parses the answer; the connection is a socket of its own, with a
// GnuTLS session on it for https: TLS 1.2 or later, the server's certificate checked
// against the system's authorities and for the URL's host (SNI for a host name, never for
// an IP literal such as https://[::1]:9093/). GnuTLS is in the monitor's process already,
// through its listener's libmicrohttpd, so https costs it no library of its own.
//
// A peer may answer slowly or without end: the whole exchange (the connection, the TLS
// handshake, every read and write) has one deadline, which each wait polls against, and
// only a bounded part of the answer's body is kept. A host's name is looked up by
// getaddrinfo, which only the resolver's own timeouts bound; the time it takes counts
// against the deadline.

#include <cstddef>
#include <string>

namespace zpe::monitor {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;             // http://host[:port][/path][?query], or https://
    std::string body;            // sent with `contentType` when not empty
    std::string contentType = "application/json";
    int timeoutMs = 5000;                 // for the whole exchange
    size_t keptBytes = size_t{64} << 10;  // of the answer's body; the rest is read and dropped
    // An answer whose body goes past `keptBytes` is a failure ("the answer is larger than
    // N bytes") instead of being cut: for a document that must be read whole.
    bool refuseLonger = false;
};

struct HttpAnswer {
    int status = 0;        // the answer's status; 0 when none came
    std::string body;      // up to keptBytes of it
    bool bodyCut = false;  // the body went on past what was kept
    std::string error;     // why no answer came (status 0), in a few words
};

// Sends `request` and waits for its answer. Never throws; a URL that is not http or https
// is an error of its own.
HttpAnswer httpExchange(const HttpRequest& request);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HTTP_CLIENT_H
