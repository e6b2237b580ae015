// zantoperfevent history RULE [--since T] [--until T] [--step S] [--format table|csv|json]
// [--rrdcached SOCKET]: a rule's history, read from its database on disk
// (history_database.h) through rrdcached, with no monitor needed.

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "history_database.h"
#include "history_tiers.h"
#include "output.h"
#include "rrdcached.h"

namespace zpe::cli {

namespace {

// More than a year at 1-minute steps would not be read by anybody; the step is raised.
constexpr size_t kMaxSamples = 600000;
// How long the reader waits for rrdcached, which writes the rule's pending updates first.
constexpr double kReadTimeoutSeconds = 30;

// Reads the rule's history through the rrdcached that holds its latest updates: the one
// named, the packaged one, or the monitor's own. With none running, the files are whole
// on disk, but for what a daemon killed with the machine left in its journal: a daemon of
// the reader's own replays that, answers and writes it out when it stops.
std::optional<tools::HistorySeries> readThroughRrdcached(const std::optional<std::string>& named,
                                                         const std::string& rule, double since,
                                                         double until, long step) {
    std::unique_ptr<tools::RrdcachedDaemon> own;
    std::string socket;
    if (named) {
        socket = *named;
    } else if (tools::rrdcachedAnswers(tools::kRrdcachedSocket, kReadTimeoutSeconds)) {
        socket = tools::kRrdcachedSocket;
    } else {
        socket = tools::ownRrdcachedPlace(tools::kHistoryDir).socket;
        if (!tools::rrdcachedAnswers(socket, kReadTimeoutSeconds)) {
            own = std::make_unique<tools::RrdcachedDaemon>(tools::kHistoryDir, 300, true);
            own->start(kReadTimeoutSeconds);
        }
    }
    try {
        tools::RrdcachedConnection rrdcached(socket, kReadTimeoutSeconds);
        return tools::readHistory(rrdcached, tools::kHistoryDir, rule, since, until, step,
                                  kMaxSamples);
    } catch (const tools::RrdcachedUnreachable& e) {
        throw tools::Failure(std::string("cannot read the history: ") + e.what());
    }
}

double nowSeconds() {
    return static_cast<double>(std::time(nullptr));
}

// A time as the options take it: a duration before now ("24h"), "@SECONDS" since the
// epoch, or a local date and time "YYYY-MM-DD HH:MM[:SS]" (or with a 'T').
double parseTimeOption(const std::string& text, double now, const std::string& what) {
    if (!text.empty() && text[0] == '@') {
        const std::string digits = text.substr(1);
        char* end = nullptr;
        const double seconds = std::strtod(digits.c_str(), &end);
        if (!digits.empty() && end != nullptr && *end == '\0' && std::isfinite(seconds) &&
            seconds >= 0) {
            return seconds;
        }
    } else if (text.size() >= 16 && text[4] == '-') {
        for (const char* format :
             {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"}) {
            std::tm local{};
            const char* end = strptime(text.c_str(), format, &local);
            if (end != nullptr && *end == '\0') {
                local.tm_isdst = -1;
                return static_cast<double>(std::mktime(&local));
            }
        }
    } else {
        try {
            return now - static_cast<double>(tools::parseDuration(text, what));
        } catch (const tools::UsageError&) {
        }
    }
    throw tools::UsageError(
        what + ": '" + text +
        "' is not a time (a duration before now such as 24h, @SECONDS since the "
        "epoch, or YYYY-MM-DD HH:MM[:SS])");
}

std::string localTime(double seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%F %T", &local);
    return text;
}

std::string number(const std::optional<double>& value, const char* missing) {
    return value ? tools::formatValue(*value) : missing;
}

void printHistoryJson(std::FILE* out, const std::string& rule, double since, double until,
                      const tools::HistorySeries& series) {
    Json::Value document(Json::objectValue);
    document["rule"] = rule;
    document["from"] = since;
    document["to"] = until;
    document["step"] = static_cast<Json::Int64>(series.step);
    Json::Value& points = document["points"] = Json::Value(Json::arrayValue);
    for (const tools::HistorySample& sample : series.samples) {
        Json::Value point(Json::objectValue);
        point["time"] = sample.time;
        point["value"] = sample.value ? Json::Value(*sample.value) : Json::Value();
        point["max"] = sample.maximum ? Json::Value(*sample.maximum) : Json::Value();
        point["reached"] = sample.reachedAtAll;
        point["reached_share"] =
            sample.reachedShare ? Json::Value(*sample.reachedShare) : Json::Value();
        points.append(point);
    }
    tools::printJson(out, document);
}

void printHistoryCsv(std::FILE* out, const tools::HistorySeries& series) {
    std::fprintf(out, "time,value,max,reached,reached_share\n");
    for (const tools::HistorySample& sample : series.samples) {
        std::fprintf(out, "%.0f,%s,%s,%d,%s\n", sample.time, number(sample.value, "").c_str(),
                     number(sample.maximum, "").c_str(), sample.reachedAtAll ? 1 : 0,
                     number(sample.reachedShare, "").c_str());
    }
}

void printHistoryTable(std::FILE* out, const std::string& rule, double since, double until,
                       const tools::HistorySeries& series) {
    tools::Table table({"TIME", "VALUE", "MAX", "REACHED"});
    for (const tools::HistorySample& sample : series.samples) {
        table.addRow({localTime(sample.time), number(sample.value, "no value"),
                      number(sample.maximum, "-"),
                      !sample.reachedShare  ? "-"
                      : sample.reachedAtAll ? "yes"
                                            : "no"});
    }
    std::fprintf(out, "%s, every %s, %s to %s\n", rule.c_str(),
                 tools::formatDuration(series.step).c_str(), localTime(since).c_str(),
                 localTime(until).c_str());
    table.print(out);
}

int historyCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "RULE");
    const std::string& rule = args.positionals()[0];
    const double now = nowSeconds();
    const double until =
        args.has("until") ? parseTimeOption(*args.value("until"), now, "--until") : now;
    const double since = parseTimeOption(args.value("since").value_or("24h"), now, "--since");
    if (since >= until) {
        throw tools::UsageError("--since must come before --until");
    }
    const long step = args.has("step") ? tools::parseDuration(*args.value("step"), "--step") : 0;
    const std::string format = args.value("format").value_or("table");
    if (format != "table" && format != "csv" && format != "json") {
        throw tools::UsageError("--format: '" + format + "' is not table, csv or json");
    }
    if (const std::optional<std::string> socket = args.value("rrdcached");
        socket && (socket->empty() || (*socket)[0] != '/')) {
        throw tools::UsageError("--rrdcached: '" + *socket +
                                "' is not the absolute path of a Unix socket");
    }
    // A rule without a database needs no daemon to say so.
    const std::string path = std::string(tools::kHistoryDir) + "/" + tools::historyFileName(rule);
    std::optional<tools::HistorySeries> series;
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
        series = readThroughRrdcached(args.value("rrdcached"), rule, since, until, step);
    }
    if (!series) {
        throw tools::Failure("no history of rule " + rule + " in " + tools::kHistoryDir);
    }
    if (format == "json") {
        printHistoryJson(ctx.out, rule, since, until, *series);
    } else if (format == "csv") {
        printHistoryCsv(ctx.out, *series);
    } else {
        printHistoryTable(ctx.out, rule, since, until, *series);
    }
    return tools::kExitOk;
}

}  // namespace

int runHistory(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"",
         "history RULE [--since T] [--until T] [--step S] [--format table|csv|json]\n"
         "        [--rrdcached SOCKET]",
         std::string("Prints the history that the monitor keeps of the rule (its section name)\n"
                     "in ") +
             tools::kHistoryDir +
             ", read from its database: no running monitor is\n"
             "needed. Each line is one step, the end of which is its time: the average value,\n"
             "the largest, and whether the rule was reached at all within it. The finest tier\n"
             "that covers the span answers.\n\n"
             "  --since T     from when (default 24h: a duration before now, @SECONDS since\n"
             "                the epoch, or YYYY-MM-DD HH:MM[:SS] in local time)\n"
             "  --until T     until when (default now)\n"
             "  --step S      at least this long a step (default the tier's own)\n"
             "  --format F    table (default), csv or json\n"
             "  --rrdcached SOCKET\n"
             "                read through the rrdcached on this Unix socket (default: the\n"
             "                packaged one, the monitor's own, or one started for the read)\n",
         {{"since", true}, {"until", true}, {"step", true}, {"format", true}, {"rrdcached", true}},
         historyCommand},
    };
    return runFamily(ctx, "history", "", commands, args);
}

}  // namespace zpe::cli
