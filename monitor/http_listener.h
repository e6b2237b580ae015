#ifndef ZPE_MONITOR_HTTP_LISTENER_H
#define ZPE_MONITOR_HTTP_LISTENER_H

// The monitor's read-only HTTP listener (libmicrohttpd, on a thread of its own):
//
//   GET /metrics                the last round's exposition, gzipped for a client that
//                               accepts gzip
//   GET /-/healthy              200 while the monitor runs
//   GET /api/v1/rules           the last round as JSON, in the vocabulary of `monitor --json`
//   GET /api/v1/history?rule=N&from=T&to=T&step=S
//                               the rule's history (history_api.h); 404 for an unknown rule
//   GET /api/v1/events[?since=T] the events of the last hours (events.h), or those at or
//                               after T (seconds since the epoch)
//   GET /                       the page, its script and style, and the chart library
//
// Requests are answered from what the monitor published after its last round, so that a
// scrape never waits for a measurement and never holds up the next one. The connections
// pass a gate first (http_gate.h), which bounds them in number, overall and per client
// address, in time from a request's first byte, and in size, and answers a malformed
// request itself, so that slow or malformed clients can neither stop the monitor, nor
// exhaust its descriptors, nor keep a scraper out. Nothing here changes a rule or the
// rule-reached state.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "events.h"
#include "history_ring.h"
#include "round_figures.h"

struct MHD_Daemon;

namespace zpe::monitor {

class ConnectionGate;

// What the listener serves of one round until the next replaces it. Each body is rendered
// from the round's figures when a client first asks for it, and once: a round that nobody
// fetches costs no rendering. Safe to use from several threads.
class Published {
  public:
    // `exposition`: the round's exposition, when it is rendered already (for a text file).
    explicit Published(std::shared_ptr<const RoundFigures> round,
                       std::optional<std::string> exposition = std::nullopt);

    const std::string& metrics() const;  // the exposition
    // The same, gzipped (gzipText); empty when it could not be: then served plain only.
    const std::string& metricsGzip() const;
    const std::string& rulesJson() const;  // the document of /api/v1/rules

  private:
    std::shared_ptr<const RoundFigures> _round;
    mutable std::once_flag _metricsOnce;
    mutable std::once_flag _gzipOnce;
    mutable std::once_flag _rulesOnce;
    mutable std::string _metrics;
    mutable std::string _metricsGzip;
    mutable std::string _rulesJson;
};

// `text` in the gzip format (zlib, the default level). Throws Failure.
std::string gzipText(const std::string& text);
// Whether an Accept-Encoding header's value accepts gzip: named (or "*") without q=0.
bool acceptsGzip(std::string_view acceptEncoding);

class HttpListener {
  public:
    // Listens on `address` ("HOST:PORT", "[V6]:PORT", ":PORT" or "PORT"; the host is an
    // address literal or "localhost", and loopback when left out; port 0 picks a free
    // one). Throws Failure naming the address when it cannot listen.
    // `historyDir` holds the rules' databases, which rrdcached at `historySocket` reads;
    // empty when the monitor keeps none on disk.
    HttpListener(const std::string& address, const HistoryRing& history, const EventLog& events,
                 std::string historyDir = "", std::string historySocket = "");
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    void publish(std::shared_ptr<const Published> figures);
    std::shared_ptr<const Published> published() const;
    const HistoryRing& history() const { return _history; }
    const EventLog& events() const { return _events; }
    const std::string& historyDir() const { return _historyDir; }
    const std::string& historySocket() const { return _historySocket; }

    // "http://127.0.0.1:9464/", with the port that was bound.
    const std::string& url() const { return _url; }
    // Whether it listens on a loopback address, where it answers only requests that name
    // a loopback host (a web page elsewhere cannot read it through a name that it made
    // resolve to 127.0.0.1).
    bool loopbackOnly() const { return _loopbackOnly; }

  private:
    const HistoryRing& _history;
    const EventLog& _events;
    const std::string _historyDir;
    const std::string _historySocket;
    mutable std::mutex _mutex;
    std::shared_ptr<const Published> _published;
    std::string _url;
    bool _loopbackOnly = false;
    std::unique_ptr<ConnectionGate> _gate;
    MHD_Daemon* _daemon = nullptr;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HTTP_LISTENER_H
