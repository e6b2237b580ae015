// zantoperfevent history RULE [--since T] [--until T] [--step S] [--format table|csv|json]
// [--rrdcached SOCKET]: a rule's history, read from its database on disk
// (history_database.h) through rrdcached, with no monitor needed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <zantoutil/log.h>
#include <zantoutil/owned.h>

#include "command.h"
#include "history_database.h"
#include "history_tiers.h"
#include "measure.h"
#include "objects.h"
#include "output.h"
#include "rrdcached.h"
#include "rule_records.h"
#include "utc_time.h"

namespace zpe::cli {

namespace {

// The longest span (400 days) at 1-minute steps; a finer step is raised to keep to it.
constexpr size_t kMaxSamples = 576000;
// How long the reader waits for rrdcached, which writes the rule's pending updates first.
constexpr double kReadTimeoutSeconds = 30;

// A private folder (mode 0700) for the read, removed with what is left in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = "/tmp/zantoperfevent-history-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw tools::Failure(std::string("cannot make a folder for reading the history: ") +
                                 zpe::errnoText(errno).text);
        }
        _path = pattern;
    }
    ~TemporaryFolder() {
        const tools::RrdcachedPlace place = tools::rrdcachedPlaceIn(_path);
        for (const std::string& file : {place.socket, place.pidFile, place.folder + "/stderr"}) {
            unlink(file.c_str());
        }
        // A daemon that was stopped writes its journal out; one that could not be leaves
        // its files, which are of no use to anybody after the read.
        if (const zpe::Owned<DIR, closedir> journal(opendir(place.journal.c_str())); journal) {
            // readdir is safe on a stream of its own, as this one is.
            // NOLINTNEXTLINE(concurrency-mt-unsafe)
            while (const dirent* entry = readdir(journal.get())) {
                unlinkat(dirfd(journal.get()), entry->d_name, 0);  // "." and ".." are refused
            }
        }
        rmdir(place.journal.c_str());
        rmdir(_path.c_str());
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

// Whether this user owns the history folder, and so may keep a daemon beside it.
bool ownsHistoryFolder() {
    struct stat status {};
    return lstat(tools::kHistoryDir, &status) == 0 && status.st_uid == geteuid();
}

// Reads the rule's history through the rrdcached that holds its latest updates: the one
// named, the packaged one, or the monitor's own. With none running, the files are whole
// on disk, but for what a daemon killed with the machine left in its journal: a daemon of
// the reader's own replays that, answers and writes it out when it stops.
std::optional<tools::HistorySeries> readThroughRrdcached(const std::optional<std::string>& named,
                                                         const std::string& rule, double since,
                                                         double until, long step) {
    std::optional<TemporaryFolder> temporary;  // outlives the daemon kept in it
    std::unique_ptr<tools::RrdcachedDaemon> own;
    std::string socket;
    if (named) {
        socket = *named;
    } else if (tools::rrdcachedAnswers(tools::kRrdcachedSocket, kReadTimeoutSeconds)) {
        socket = tools::kRrdcachedSocket;
    } else if (ownsHistoryFolder()) {
        socket = tools::ownRrdcachedPlace(tools::kHistoryDir).socket;
        if (!tools::rrdcachedAnswers(socket, kReadTimeoutSeconds)) {
            own = std::make_unique<tools::RrdcachedDaemon>(tools::kHistoryDir, 300, true);
            own->start(kReadTimeoutSeconds);
        }
    } else {
        // A reader who may read the files but not reach the monitor's daemons reads what
        // is on disk through one of its own, kept in a private folder for the read.
        temporary.emplace();
        own = std::make_unique<tools::RrdcachedDaemon>(
            tools::kHistoryDir, tools::rrdcachedPlaceIn(temporary->path()), 300, true);
        own->start(kReadTimeoutSeconds);
        socket = own->socketPath();
    }
    try {
        tools::RrdcachedConnection rrdcached(socket, kReadTimeoutSeconds);
        return tools::readHistory(rrdcached, tools::kHistoryDir, rule, since, until, step,
                                  kMaxSamples);
    } catch (const tools::RrdcachedUnreachable& e) {
        throw tools::Failure(std::string("cannot read the history: ") + e.what());
    }
}

// Whole seconds since the epoch; the fraction of the current second is dropped.
double nowSeconds() {
    return static_cast<double>(std::time(nullptr));
}

// How far ahead of the clock a database's last update may lie unremarked: a check in
// progress, a clock that a time service just stepped.
constexpr double kClockSlackSeconds = 60;

// The latest time that the options take, 9999-12-31T23:59:59Z: a later one is no date.
constexpr double kLatestTime = 253402300799;

// A time as the options take it: a duration before now ("24h"), "@SECONDS" since the
// epoch, or a date and time in UTC "YYYY-MM-DD HH:MM[:SS]" (or with a 'T', and a 'Z'
// that may end it), as the tool prints them.
double parseTimeOption(const std::string& text, double now, const std::string& what) {
    if (!text.empty() && text[0] == '@') {
        const std::string digits = text.substr(1);
        char* end = nullptr;
        const double seconds = std::strtod(digits.c_str(), &end);
        if (!digits.empty() && end != nullptr && *end == '\0' && std::isfinite(seconds) &&
            seconds >= 0 && seconds <= kLatestTime) {
            return seconds;
        }
    } else if (text.size() >= 16 && text[4] == '-') {
        const std::string date = text.back() == 'Z' ? text.substr(0, text.size() - 1) : text;
        for (const char* format :
             {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"}) {
            std::tm utc{};
            const char* end = strptime(date.c_str(), format, &utc);
            if (end != nullptr && *end == '\0') {
                return static_cast<double>(timegm(&utc));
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
        "epoch, or YYYY-MM-DD HH:MM[:SS] in UTC)");
}

// "2027-01-04T17:50:05.000Z": the times that `events` prints too.
std::string utcTime(double seconds) {
    return tools::formatUtcTime(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds))));
}

// Each output picks its own mark for an absent value: an empty field in CSV, "no value" or "-" in
// the table. A measured zero therefore stays distinct from no measurement.
std::string number(const std::optional<double>& value, const char* missing) {
    return value ? tools::formatValue(*value) : missing;
}

// Whether the sample holds anything the monitor wrote: a value or a reached mark.
bool holdsData(const tools::HistorySample& sample) {
    return sample.value || sample.reachedShare;
}

// The series from the rule's first data on: the steps before it are those of a database
// that did not exist yet, or of a time that its tiers no longer keep. The last step is the
// last one written (fetchHistory ends there).
void dropStepsBeforeTheData(tools::HistorySeries& series) {
    const auto first = std::find_if(series.samples.begin(), series.samples.end(), holdsData);
    series.samples.erase(series.samples.begin(), first);
}

// The rule as the store holds it now, for the header: " (system memory, threshold 10 %,
// level 2)", or what says that the store holds it no longer. The history is on disk all the
// same: a store that cannot be read leaves the description empty.
struct RuleFacts {
    std::optional<ZANTOPERFEVENT_CONF_SETTING> rule;
    std::string description;
};

RuleFacts storedRule(const std::string& name) {
    RuleFacts facts;
    try {
        facts.rule = tools::getRule(name);
    } catch (const tools::Failure&) {
        return facts;
    }
    if (!facts.rule) {
        facts.description = " (no longer a rule)";
        return facts;
    }
    const ZANTOPERFEVENT_CONF_SETTING& rule = *facts.rule;
    const tools::KindInfo* kind = tools::kindOfType(rule.type);
    std::string& text = facts.description;
    text = std::string(" (") + (kind != nullptr ? kind->name : "type " + std::to_string(rule.type));
    if (rule.service[0] != '\0') {
        text += std::string(" ") + rule.service;
    }
    const std::string unit = tools::ruleUnitText(rule);
    text += " " + tools::resourceName(rule.resource) + ", threshold " +
            std::to_string(rule.threshold) + (unit == "-" ? "" : " " + unit) + ", level " +
            std::to_string(rule.level) + ")";
    return facts;
}

void printHistoryJson(std::FILE* out, const std::string& name, const RuleFacts& facts, double since,
                      double until, const tools::HistorySeries& series) {
    Json::Value document(Json::objectValue);
    document["rule"] = name;
    if (facts.rule) {
        document["unit"] = tools::ruleUnitText(*facts.rule);
        document["threshold"] = facts.rule->threshold;
        document["level"] = facts.rule->level;
    }
    document["from"] = since;
    document["to"] = until;
    document["last_update"] = series.lastUpdate;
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

// An interval without a reached share prints 0 for reached and an empty last field; that empty
// field is what tells it from one where the rule was not reached. Times are epoch seconds without
// decimals.
void printHistoryCsv(std::FILE* out, const tools::HistorySeries& series) {
    std::fprintf(out, "time,value,max,reached,reached_share\n");
    for (const tools::HistorySample& sample : series.samples) {
        std::fprintf(out, "%.0f,%s,%s,%d,%s\n", sample.time, number(sample.value, "").c_str(),
                     number(sample.maximum, "").c_str(), sample.reachedAtAll ? 1 : 0,
                     number(sample.reachedShare, "").c_str());
    }
}

void printHistoryTable(std::FILE* out, const std::string& name, const RuleFacts& facts,
                       double since, double until, const tools::HistorySeries& series) {
    if (series.samples.empty()) {
        std::fprintf(out, "%s%s: nothing was written from %s to %s; its last update was at %s\n",
                     name.c_str(), facts.description.c_str(), utcTime(since).c_str(),
                     utcTime(until).c_str(), utcTime(series.lastUpdate).c_str());
        return;
    }
    tools::Table table({"TIME", "VALUE", "MAX", "REACHED"});
    for (const tools::HistorySample& sample : series.samples) {
        table.addRow({utcTime(sample.time), number(sample.value, "no value"),
                      number(sample.maximum, "-"),
                      !sample.reachedShare  ? "-"
                      : sample.reachedAtAll ? "yes"
                                            : "no"});
    }
    // Steps end on whole multiples of their length; the last one may end early, at the last
    // step written.
    const auto step = static_cast<double>(series.step);
    const double first = std::floor((series.samples.front().time - 1) / step) * step;
    std::fprintf(out, "%s%s: every %s from %s to %s\n", name.c_str(), facts.description.c_str(),
                 tools::formatDuration(series.step).c_str(),
                 utcTime(std::max(first, since)).c_str(),
                 utcTime(series.samples.back().time).c_str());
    table.print(out);
}

int historyCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "RULE");
    const std::string& name = args.positionals()[0];
    const double now = nowSeconds();
    const double until =
        args.has("until") ? parseTimeOption(*args.value("until"), now, "--until") : now;
    const double since = parseTimeOption(args.value("since").value_or("24h"), now, "--since");
    if (since >= until) {
        throw tools::UsageError("--since must come before --until");
    }
    if (until - since > tools::kMaxHistorySpanSeconds) {
        throw tools::UsageError("--since and --until may be at most 400 days apart");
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
    const std::string path = std::string(tools::kHistoryDir) + "/" + tools::historyFileName(name);
    std::optional<tools::HistorySeries> series;
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
        series = readThroughRrdcached(args.value("rrdcached"), name, since, until, step);
    }
    if (!series) {
        throw tools::Failure("no history of rule " + name + " in " + tools::kHistoryDir);
    }
    dropStepsBeforeTheData(*series);
    // A database written while the clock ran ahead holds steps after now, which no span up
    // to now shows; the monitor sets it aside at its next round.
    if (series->lastUpdate > now + kClockSlackSeconds) {
        std::fprintf(stderr,
                     "zantoperfevent history: the database of rule %s was last updated at %s, "
                     "after this machine's clock (%s)\n",
                     name.c_str(), utcTime(series->lastUpdate).c_str(), utcTime(now).c_str());
    }
    if (format == "json") {
        printHistoryJson(ctx.out, name, storedRule(name), since, until, *series);
    } else if (format == "csv") {
        printHistoryCsv(ctx.out, *series);
    } else {
        printHistoryTable(ctx.out, name, storedRule(name), since, until, *series);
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
             "needed. Each line is one step, the end of which is its time (in UTC): the\n"
             "average value, the largest, and whether the rule was reached at all within it.\n"
             "The lines start at the rule's first data within the span and end at its last\n"
             "written step; the finest tier that covers the span answers.\n\n"
             "  --since T     from when (default 24h: a duration before now, @SECONDS since\n"
             "                the epoch, or YYYY-MM-DD HH:MM[:SS] in UTC; at most 400 days\n"
             "                before --until)\n"
             "  --until T     until when (default now)\n"
             "  --step S      at least this long a step (default the tier's own)\n"
             "  --format F    table (default), csv or json\n"
             "  --rrdcached SOCKET\n"
             "                read through the rrdcached on this Unix socket (default: the\n"
             "                packaged one, the monitor's own, or one started for the read)\n",
         {{"since", true}, {"until", true}, {"step", true}, {"format", true}, {"rrdcached", true}},
         historyCommand,
         {"history 0__0_2 --since 2h --step 10m"}},
    };
    return runFamily(ctx, "history", "", commands, args);
}

}  // namespace zpe::cli
