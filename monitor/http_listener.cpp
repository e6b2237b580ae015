#include "http_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zantoutil/log.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "errors.h"
#include "exposition.h"
#include "history_api.h"
#include "http_gate.h"
#include "output.h"
#include "page_assets.h"
#include "round_outputs.h"
#include "text.h"

namespace zpe::monitor {

namespace {

// An idle connection that the library holds (a client that reads its answer slowly) is
// dropped after this long. The gate bounds everything before the answer.
constexpr unsigned kConnectionTimeoutSeconds = 10;

constexpr const char* kChartLibrary = "/usr/share/javascript/chart.js/chart.min.js";
constexpr const char* kChartLicense = "/usr/share/doc/libjs-chart.js/copyright";

// An answer before it becomes a library response. The body is either `body`, owned here, or
// `heldBody` when `held` is set; makeResponse looks at `held` alone to choose, so the two must be
// set together.
struct Reply {
    unsigned status = MHD_HTTP_OK;
    std::string contentType = "text/plain; charset=utf-8";
    std::string contentEncoding;  // "gzip", or empty
    bool varies = false;          // the body depends on Accept-Encoding
    std::string body;
    // A body that the published figures hold, sent from there without a copy while the
    // response keeps them alive.
    std::shared_ptr<const Published> held;
    // Points into a string inside `*held`, so it is valid only while some shared pointer keeps
    // that object alive.
    std::string_view heldBody;
};

// Runs when the library frees the response. It deletes the heap-allocated pointer, which gives up
// one reference; the figures themselves go only if that was the last one.
void releaseHeld(void* held) {
    delete static_cast<std::shared_ptr<const Published>*>(held);
}

// Returns null when the library cannot create the response; the caller must check.
MHD_Response* makeResponse(const Reply& reply) {
    if (!reply.held) {
        // The library has to copy here: `reply` is a local of the request handler and is gone
        // before the body has necessarily been sent.
        return MHD_create_response_from_buffer(
            reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    // The C callback can carry only a plain pointer, so a shared pointer of its own is put on the
    // heap. It keeps the round alive until the last byte is sent, even if a newer round is
    // published meanwhile.
    auto* held = new std::shared_ptr<const Published>(reply.held);
    // The library only reads the buffer; its signature predates const.
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        reply.heldBody.size(), const_cast<char*>(reply.heldBody.data()), releaseHeld, held);
    // Without a response there is nothing that would call releaseHeld later, so the reference is
    // given up here.
    if (response == nullptr) {
        delete held;
    }
    return response;
}

Reply textReply(unsigned status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Seconds since the epoch as a double, taken from the wall clock rather than a steady one, because
// a history query is parsed against calendar time.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file of a Debian package that the page needs, read once it is there; empty while it is
// missing, so that a package installed later is served without a restart.
std::string packageFile(const char* path) {
    static std::mutex mutex;
    static std::map<std::string, std::string> files;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = files.find(path);
    // A file that was read once is not read again, so a package upgraded later shows its new text
    // only after a restart.
    if (found != files.end()) {
        return found->second;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) {
        files.emplace(path, text);
    }
    return text;
}

// The query arguments in the order the library reports them. A vector rather than a map keeps
// repeated keys, so that the readers can see and refuse duplicates.
struct QueryArguments {
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Called by the library once per argument. An argument without "=", as in "?since", has a null
// value and is stored as empty text; MHD_YES asks for the next one.
MHD_Result collectArgument(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
    auto* arguments = static_cast<QueryArguments*>(cls);
    arguments->pairs.emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

Reply historyReply(MHD_Connection* connection, const HttpListener& listener) {
    QueryArguments arguments;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectArgument, &arguments);
    HistoryQuery query;
    try {
        query = parseHistoryQuery(arguments.pairs, wallSeconds());
    } catch (const tools::UsageError& e) {
        return textReply(MHD_HTTP_BAD_REQUEST, std::string(e.what()) + "\n");
    }
    const std::optional<Json::Value> found =
        answerHistory(query, listener.history(), listener.historyDir(), listener.historySocket());
    if (!found) {
        return textReply(MHD_HTTP_NOT_FOUND, "no rule " + query.rule + "\n");
    }
    Reply reply;
    reply.contentType = "application/json";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    reply.body = Json::writeString(writer, *found) + "\n";
    return reply;
}

Reply eventsReply(MHD_Connection* connection, const EventLog& events) {
    QueryArguments arguments;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectArgument, &arguments);
    if (arguments.pairs.size() > 1 ||
        (arguments.pairs.size() == 1 && arguments.pairs[0].first != "since")) {
        return textReply(MHD_HTTP_BAD_REQUEST, "expected no query argument, or since=SECONDS\n");
    }
    // A since before the clock's range asks for every event, one after it for none.
    auto from = std::chrono::system_clock::time_point::min();
    if (arguments.pairs.size() == 1) {
        double since = 0;
        try {
            since = parseTimeArgument(arguments.pairs[0].second, "since");
        } catch (const tools::UsageError& e) {
            return textReply(MHD_HTTP_BAD_REQUEST, std::string(e.what()) + "\n");
        }
        from =
            clockTimeOf(since).value_or(since > 0 ? std::chrono::system_clock::time_point::max()
                                                  : std::chrono::system_clock::time_point::min());
    }
    Reply reply;
    reply.contentType = "application/json";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    reply.body = Json::writeString(writer, events.since(from)) + "\n";
    return reply;
}

// Chooses the reply by exact path; what matches nothing ends as a 404. Exceptions are left to the
// caller.
Reply route(MHD_Connection* connection, std::string_view url, const HttpListener& listener) {
    // Taken once, so that the whole reply comes from one round even if the monitor publishes
    // another meanwhile. Null until the first round is published.
    const std::shared_ptr<const Published> published = listener.published();
    // Answered without looking at the round, so the health check succeeds while the first one is
    // still being measured.
    if (url == "/-/healthy") {
        return textReply(MHD_HTTP_OK, "OK\n");
    }
    if (url == "/metrics" || url == "/api/v1/rules") {
        if (!published) {
            return textReply(MHD_HTTP_SERVICE_UNAVAILABLE, "the first round is under way\n");
        }
        Reply reply;
        reply.held = published;
        if (url == "/metrics") {
            reply.contentType = kExpositionContentType;
            reply.heldBody = published->metrics();
            // Set for the plain body too: a cache that stored either form must not hand it to a
            // client that asked for the other.
            reply.varies = true;
            const char* accepted = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                               MHD_HTTP_HEADER_ACCEPT_ENCODING);
            // The order matters for cost: metricsGzip() compresses on its first call, so it is
            // reached only for a client that accepts gzip. An empty result means that compression
            // failed, and the plain body set above stays.
            if (accepted != nullptr && acceptsGzip(accepted) && !published->metricsGzip().empty()) {
                reply.heldBody = published->metricsGzip();
                reply.contentEncoding = "gzip";
            }
        } else {
            reply.contentType = "application/json";
            reply.heldBody = published->rulesJson();
        }
        return reply;
    }
    if (url == "/api/v1/history") {
        return historyReply(connection, listener);
    }
    if (url == "/api/v1/events") {
        return eventsReply(connection, listener.events());
    }
    if (url == "/assets/chart.min.js" || url == "/assets/chart.js.copyright") {
        const bool library = url == "/assets/chart.min.js";
        const std::string text = packageFile(library ? kChartLibrary : kChartLicense);
        if (text.empty()) {
            return textReply(MHD_HTTP_NOT_FOUND, "the chart library is not installed\n");
        }
        Reply reply;
        reply.contentType =
            library ? "text/javascript; charset=utf-8" : "text/plain; charset=utf-8";
        reply.body = text;
        return reply;
    }
    // Tried last, after the fixed paths; "/" stands for "/index.html".
    if (const PageAsset* asset = findPageAsset(url == "/" ? "/index.html" : url)) {
        Reply reply;
        reply.contentType = asset->contentType;
        reply.body = std::string(asset->body);
        return reply;
    }
    return textReply(MHD_HTTP_NOT_FOUND, "not found\n");
}

// "localhost", "127.0.0.1" or "[::1]", with or without a port.
bool isLoopbackHost(std::string_view host) {
    // Brackets protect the colons of an IPv6 address: "[::1]:9464" yields "::1". Without a closing
    // bracket the text is left as it is and matches nothing below.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        host = close == std::string_view::npos ? host : host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    const std::string name(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return name == "localhost";
}

// Answers a request in the library's first call for it, once its head is read. The gate
// hands over only GET and HEAD without a body (http_gate.h), so no upload follows.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* /*method*/,
                  const char* /*version*/, const char* /*upload*/, size_t* /*uploadSize*/,
                  void** /*state*/) {
    Reply reply;
    try {
        const auto& listener = *static_cast<const HttpListener*>(cls);
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (listener.loopbackOnly() && host != nullptr && !isLoopbackHost(host)) {
            reply = textReply(MHD_HTTP_FORBIDDEN, "this listener answers loopback names only\n");
        } else {
            reply = route(connection, url, listener);
        }
    } catch (const std::exception& e) {
        reply = textReply(MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(e.what()) + "\n");
    }
    MHD_Response* response = makeResponse(reply);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    if (!reply.contentEncoding.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING,
                                reply.contentEncoding.c_str());
    }
    if (reply.varies) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    }
    for (const HeaderLine& header : kResponseHeaders) {
        MHD_add_response_header(response, header.name, header.value);
    }
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return queued;
}

// An address ready for bind. `storage` starts zeroed and is large enough for either family; `v6`
// tells which of the two it holds.
struct ListenAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6 = false;
    bool loopback = false;
    std::string text;  // as a URL's authority
};

// Splits at the last colon: "[::1]:9464" gives host "[::1]" and port "9464". With no colon the
// whole text is the port, so "9464" and ":9464" both mean 127.0.0.1. Throws UsageError for a bad
// port or a host that is no address literal.
ListenAddress parseListenAddress(const std::string& address) {
    std::string host;
    std::string port = address;
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        host = "127.0.0.1";
    }
    unsigned portNumber = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // Comparing `end` refuses trailing text such as "80a". The upper limit has to be checked
    // before the cast to 16 bits below, where 70000 would wrap to 4464.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        portNumber > 65535) {
        throw tools::UsageError("--listen: '" + address + "' is not ADDRESS:PORT");
    }
    ListenAddress result;
    // Two views of the same zeroed storage; only the one whose address parses gets its family and
    // port filled in.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(portNumber));
        result.length = sizeof(sockaddr_in);
        result.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        result.text = host;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(portNumber));
        result.length = sizeof(sockaddr_in6);
        result.v6 = true;
        result.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
        // A URL needs the brackets back to tell the address from the port.
        result.text = "[" + host + "]";
    } else {
        // Not even "localhost": it may stand for 127.0.0.1, ::1 or both, and which one the
        // listener took would be a guess.
        throw tools::UsageError(
            "--listen: '" + host +
            "' is not an IP address (names are not looked up: give 127.0.0.1 or "
            "[::1] for this machine alone)");
    }
    return result;
}

// The library tells the gate of every connection that it closes.
void notifyConnection(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                      MHD_ConnectionNotificationCode toe) {
    // The library also reports the start of a connection, which is ignored here.
    if (toe != MHD_CONNECTION_NOTIFY_CLOSED) {
        return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr && info->client_addr != nullptr) {
        static_cast<ConnectionGate*>(cls)->handedClosed(info->client_addr);
    }
}

// Opens, binds and listens, stopping at the first step that fails. `listen` is changed:
// getsockname writes the bound address back into it, so that a requested port 0 is replaced by the
// port the kernel picked. IPV6_V6ONLY keeps a listener on "[::]" from taking IPv4 connections as
// well.
UniqueFd listenOn(ListenAddress& listen, const std::string& address) {
    UniqueFd fd(
        socket(listen.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        (listen.v6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&listen.storage), listen.length) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&listen.storage), &listen.length) != 0) {
        throw tools::Failure("cannot listen on " + address + ": " + zpe::errnoText(errno).text);
    }
    return fd;
}

}  // namespace

// Text that is already rendered is stored through the same once flag that metrics() uses, so
// metrics() finds the flag spent and renders nothing. Without it the flag stays open for the first
// request.
Published::Published(std::shared_ptr<const RoundFigures> round,
                     std::optional<std::string> exposition)
    : _round(std::move(round)) {
    if (exposition) {
        std::call_once(_metricsOnce, [&] { _metrics = std::move(*exposition); });
    }
}

// Threads that ask at the same time wait for one rendering. If that throws, the flag stays open
// and the next call tries again. The text does not change afterwards, so the reference holds for
// the object's life.
const std::string& Published::metrics() const {
    std::call_once(_metricsOnce, [this] { _metrics = renderExposition(*_round); });
    return _metrics;
}

// Calls metrics() from inside its own once block, which cannot deadlock because each body has a
// separate flag. A Failure is caught inside the block, so the flag is spent and compression is not
// tried again for this round.
const std::string& Published::metricsGzip() const {
    std::call_once(_gzipOnce, [this] {
        try {
            _metricsGzip = gzipText(metrics());
        } catch (const tools::Failure&) {
            _metricsGzip.clear();  // served plain
        }
    });
    return _metricsGzip;
}

const std::string& Published::rulesJson() const {
    std::call_once(_rulesOnce, [this] { _rulesJson = renderRulesDocument(*_round); });
    return _rulesJson;
}

std::string gzipText(const std::string& text) {
    // Zeroed members make zlib use its own default allocator.
    z_stream stream{};
    // 15 window bits, plus 16 for the gzip wrapper instead of zlib's.
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemoryLevel = 8;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw tools::Failure("cannot start gzip");
    }
    // deflateBound gives the worst-case size for this input, so that the single deflate call with
    // Z_FINISH has room to complete.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Shrinks the buffer from the worst case to the bytes written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked only after deflateEnd, so that zlib's state is released on this failure as well.
    if (result != Z_STREAM_END) {
        throw tools::Failure("cannot gzip " + std::to_string(text.size()) + " bytes");
    }
    return out;
}

// Goes through the comma-separated items from left to right. For "br, *;q=0.5" no item names gzip,
// but the wildcard is not refused, so the result is true; for "gzip;q=0, *" the first item settles
// it as false. An empty header gives false.
bool acceptsGzip(std::string_view acceptEncoding) {
    // gzip named on its own rules over the wildcard "*".
    bool wildcard = false;
    while (!acceptEncoding.empty()) {
        const size_t comma = acceptEncoding.find(',');
        const std::string_view item = acceptEncoding.substr(0, comma);
        acceptEncoding = comma == std::string_view::npos ? "" : acceptEncoding.substr(comma + 1);
        const size_t semicolon = item.find(';');
        const std::string_view coding = tools::trimBlanks(item.substr(0, semicolon));
        // "q=0", "q=0.0", "q=0.000" refuse the coding.
        const std::string_view weight = semicolon == std::string_view::npos
                                            ? ""
                                            : tools::trimBlanks(item.substr(semicolon + 1));
        // The search starts at index 2, just after "q=", and looks for anything but zeros and
        // dots: "q=0.5" has a 5 and is accepted, "q=0.000" has nothing else and is refused.
        const bool refused = weight.substr(0, 3) == "q=0" &&
                             weight.find_first_not_of("0.", 2) == std::string_view::npos;
        if (coding == "gzip" || coding == "x-gzip") {
            return !refused;
        }
        if (coding == "*") {
            wildcard = !refused;
        }
    }
    return wildcard;
}

HttpListener::HttpListener(const std::string& address, const HistoryRing& history,
                           const EventLog& events, std::string historyDir,
                           std::string historySocket)
    : _history(history),
      _events(events),
      _historyDir(std::move(historyDir)),
      _historySocket(std::move(historySocket)) {
    ListenAddress listen = parseListenAddress(address);
    _loopbackOnly = listen.loopback;
    UniqueFd listening = listenOn(listen, address);
    const unsigned port =
        ntohs(listen.v6 ? reinterpret_cast<const sockaddr_in6*>(&listen.storage)->sin6_port
                        : reinterpret_cast<const sockaddr_in*>(&listen.storage)->sin_port);
    const GateLimits limits;
    _gate = std::make_unique<ConnectionGate>(
        std::move(listening), limits, [this](int fd, const sockaddr* peer, socklen_t length) {
            return MHD_add_connection(_daemon, fd, peer, length) == MHD_YES;
        });
    // The library listens on nothing: the gate hands it the connections whose heads it has
    // passed. Its own limits only back the gate's up, each with room enough that it never
    // refuses what the gate hands over:
    // - connections, overall and per address, twice the gate's: the library tells the gate
    //   of a close (notifyConnection) before it counts the connection out itself, so the
    //   gate may hand over the next one while the library still counts the last;
    // - memory per connection, four times the largest head: the library reads the whole
    //   head into the connection's pool and keeps beside it a record of each header line
    //   and query argument (at most 100 and 64, some 60 bytes each) and the response's
    //   head; its default of 32 KiB is exceeded by a head of 1,000 short lines;
    // - strictness: an HTTP/1.1 request without Host, or a blank in the target or in a
    //   header's name, is refused, as the gate refuses them already.
    const auto memoryPerConnection = 4 * limits.maxHeadBytes;
    _daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
        nullptr, nullptr, answer, this, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(2 * limits.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(2 * limits.maxPerAddress), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        memoryPerConnection, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSeconds, MHD_OPTION_NOTIFY_CONNECTION, notifyConnection, _gate.get(),
        MHD_OPTION_END);
    if (_daemon == nullptr) {
        throw tools::Failure("cannot listen on " + address + ": " + zpe::errnoText(errno).text);
    }
    _gate->start();
    _url = "http://" + listen.text + ":" + std::to_string(port) + "/";
}

HttpListener::~HttpListener() {
    // No connection is handed over any more; the library's closing ones still tell the gate.
    _gate->stop();
    // Closing the remaining connections can still call notifyConnection with the gate's pointer.
    // That pointer is valid, because members are destroyed only after this body ends.
    MHD_stop_daemon(_daemon);
}

// Replaces the pointer only; replies that already hold the previous round go on sending it, and it
// is freed with the last of them.
void HttpListener::publish(std::shared_ptr<const Published> figures) {
    const std::lock_guard<std::mutex> lock(_mutex);
    _published = std::move(figures);
}

// Returns a copy made under the lock, so the caller's round stays alive after a later publish.
std::shared_ptr<const Published> HttpListener::published() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _published;
}

}  // namespace zpe::monitor
