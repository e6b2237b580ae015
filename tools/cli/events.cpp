// zantoperfevent events [--since D] [--json] [--url URL]: the events that a running
// monitor keeps, read from its listener's /api/v1/events.

#include <zantoutil/json.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "fleet_outputs.h"
#include "http_client.h"
#include "output.h"

namespace zpe::cli {

namespace {

constexpr int kTimeoutMs = 5000;
// 64 shifted left by 20 is 67,108,864 bytes; the size_t operand makes the shift happen in that
// type.
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// "90", "90s", "15m", "2h", "1d": a span of time back from now, in seconds.
double parseSpan(const std::string& text) {
    // Factors to seconds by final letter. A number without one of these letters keeps the factor 1
    // and so counts as seconds.
    const struct {
        char suffix;
        double seconds;
    } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    double factor = 1;
    std::string number = text;
    for (const auto& unit : units) {
        // Strips at most one suffix: "15m" leaves "15" with factor 60 and gives 900, while "15mm"
        // leaves "15m", which the check on used below rejects.
        if (!number.empty() && number.back() == unit.suffix) {
            factor = unit.seconds;
            number.pop_back();
            break;
        }
    }
    size_t used = 0;
    double value = -1;
    try {
        value = std::stod(number, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stod stops quietly at the first character it cannot use, so used must equal the whole
    // length. It also accepts "inf" and "nan", hence the isfinite test. A bare "s" leaves an empty
    // number and fails here too; zero is allowed.
    if (number.empty() || used != number.size() || !std::isfinite(value) || value < 0) {
        throw tools::UsageError("--since: '" + text + "' is not a span of time (90s, 15m, 2h, 1d)");
    }
    return value * factor;
}

std::string listenerUrl(const ParsedArgs& args) {
    // A given --url wins outright, and the file is then never opened, so a listener can be queried
    // without the file being there.
    if (const std::optional<std::string> url = args.value("url")) {
        return *url;
    }
    std::ifstream in(monitor::kListenerUrlFile);
    std::string url;
    // Only the first line counts. A file that cannot be opened, an empty file and a blank first
    // line all end in the same failure.
    if (!std::getline(in, url) || url.empty()) {
        throw tools::Failure(std::string("no monitor listens here (") + monitor::kListenerUrlFile +
                             " is missing): start it with --listen, give --url, or read the "
                             "journal: journalctl -u zantoperfevent-monitor");
    }
    return url;
}

Json::Value fetchEvents(const std::string& url) {
    monitor::HttpRequest request;
    request.url = url;
    request.timeoutMs = kTimeoutMs;
    request.keptBytes = kMaxAnswerBytes;
    request.refuseLonger = true;
    const monitor::HttpAnswer answer = monitor::httpExchange(request);
    // Status 0 means that no HTTP answer was obtained, and the reason is in error. It is handled
    // apart from the check below, which has a real status to report.
    if (answer.status == 0) {
        throw tools::Failure("cannot read " + url + ": " + answer.error);
    }
    const int status = answer.status;
    const std::string& body = answer.body;
    Json::Value document;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream stream(body);
    // The order matters: the body is parsed only for status 200, and "events" is looked up only
    // once parsing succeeded. Callers can therefore iterate over "events" without checking it
    // again; an empty array passes.
    if (status != 200 || !Json::parseFromStream(reader, stream, &document, &errors) ||
        !document["events"].isArray()) {
        throw tools::Failure("the monitor at " + url + " answered HTTP " + std::to_string(status) +
                             " without its events");
    }
    return document;
}

int eventsCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    std::string url = listenerUrl(args);
    // Removes every trailing slash, since the path appended next brings its own leading one;
    // otherwise a URL ending in a slash would get a double one.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += "/api/v1/events";
    if (const std::optional<std::string> since = args.value("since")) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        char from[64];
        // The listener is sent an absolute time in seconds since the epoch, not a span: with now
        // at 1000, "15m" becomes 1000 - 900, sent as "100.000". A malformed span throws here,
        // before any request is made.
        std::snprintf(from, sizeof(from), "%.3f", now - parseSpan(*since));
        url += std::string("?since=") + from;
    }
    const Json::Value document = fetchEvents(url);
    // The document is printed whole, with any members it has besides "events", and none of the
    // table's conversions apply.
    if (args.has("json")) {
        tools::printJson(ctx.out, document);
        return tools::kExitOk;
    }
    tools::Table table({"TIME", "EVENT", "MESSAGE"});
    // The flags follow the column order, so MESSAGE alone may be cut, while TIME and EVENT stay
    // whole.
    table.setCuttable({false, false, true});
    for (const Json::Value& event : document["events"]) {
        // asString turns a missing member into an empty cell and a number into its text, so an
        // event lacking one of the three still gets a row.
        table.addRow(
            {event["time"].asString(), event["event"].asString(), event["message"].asString()});
    }
    table.print(ctx.out);
    return tools::kExitOk;
}

}  // namespace

int runEvents(Context& ctx, const std::vector<std::string>& args) {
    // The empty name makes runFamily hand over all arguments and answer --help with this command's
    // own text, which is why the family help passed below can be empty.
    const std::vector<Command> commands = {
        {"",
         "events [--since D] [--json] [--url URL]",
         "Prints the events that the running monitor keeps (the last hours, in memory):\n"
         "rules reached and cleared, values gone and back, the resource-monitoring service\n"
         "down and back. It asks the monitor's listener (monitor --listen), whose URL the\n"
         "monitor leaves in " +
             std::string(monitor::kListenerUrlFile) +
             ".\n\n"
             "  --since D  only the events of the last D (90s, 15m, 2h, 1d)\n"
             "  --json     print {\"events\": [...]} as the listener serves it\n"
             "  --url URL  the monitor's listener, http://127.0.0.1:9464/ say\n",
         {{"since", true}, {"json", false}, {"url", true}},
         eventsCommand,
         {"events --since 15m"}},
    };
    return runFamily(ctx, "events", "", commands, args);
}

}  // namespace zpe::cli
