// zantoperfevent monitor [--once] [--interval S] [--json] [--wide]: the command line of the
// reference monitor (monitor.h), which it configures and runs.

#include <algorithm>
#include <string>
#include <vector>

#include "command.h"
#include "history_tiers.h"
#include "monitor.h"
#include "rule_records.h"

namespace zpe::cli {

namespace {

// Turns the command line of `monitor` into a MonitorConfig and hands it to MonitorService, whose
// run() supplies the exit status. runMonitor puts together the option table and the help, then
// leaves parsing and dispatch to runFamily with monitorCommand as the handler. monitorCommand
// fills the config option by option and throws UsageError for bad values and for combinations that
// exclude each other, before the service is constructed. An option is tied to its help text and to
// the code that reads it by its spelling alone, so the table, the help and monitorCommand have to
// change together.
std::vector<OptionDef> withFleetOptions(std::vector<OptionDef> options) {
    // The flag says whether the option takes a value: true for `--textfile-dir DIR`, false for a
    // bare switch such as `--no-history`.
    options.push_back({"textfile-dir", true});
    options.push_back({"listen", true});
    options.push_back({"appliance", true});
    options.push_back({"output", true});
    // The table does not show which options may be repeated. That follows from how monitorCommand
    // reads them: priority, severity and alertmanager through values(), the others through value()
    // or has().
    options.push_back({"priority", true});
    options.push_back({"severity", true});
    options.push_back({"runbook-url", true});
    options.push_back({"external-url", true});
    options.push_back({"alertmanager", true});
    options.push_back({"notify-exec", true});
    options.push_back({"history-tiers", true});
    options.push_back({"history-keep-deleted", true});
    options.push_back({"rrdcached", true});
    options.push_back({"no-history", false});
    return options;
}

// Help for the options of withFleetOptions, appended to the monitor's own help in runMonitor. The
// defaults quoted here are plain text, so a default changed in the code has to be changed here by
// hand. Descriptions start at column 16 to line up with the help they follow.
std::string fleetOptionsHelp() {
    return "  --textfile-dir DIR\n"
           "                write the Prometheus exposition to DIR/zantoperfevent.prom after\n"
           "                every round (for the node_exporter's textfile collector)\n"
           "  --listen ADDRESS:PORT\n"
           "                serve /metrics, /api/v1/rules, /api/v1/history and the page at /\n"
           "                (read-only; ADDRESS defaults to 127.0.0.1)\n"
           "  --appliance NAME\n"
           "                the appliance's name in the exposition, the events and the alerts\n"
           "                (default: the host name)\n"
           "  --output table|events|json\n"
           "                what each round prints: the table (the default on a terminal and\n"
           "                with --once), one line per event (the default elsewhere; to the\n"
           "                journal, with its fields, when standard output is its stream), or\n"
           "                the round as JSON (as --json)\n"
           "  --priority LEVEL=PRIORITY\n"
           "                the journal priority of a reached rule of LEVEL (repeatable;\n"
           "                default 0=notice, 1=warning, 2=err; 2 stands for 2 and above)\n"
           "  --severity LEVEL=SEVERITY\n"
           "                the severity label of the alerts of a rule of LEVEL, on both paths\n"
           "                (repeatable; default 0=info, 1=warning, 2=critical; 2 stands for 2\n"
           "                and above)\n"
           "  --runbook-url URL\n"
           "                the alerts' runbook_url: URL with {appliance}, {rule}, {kind},\n"
           "                {object}, {resource}, {level} and {alertname} replaced by the rule's\n"
           "                fields, percent-encoded\n"
           "  --external-url URL\n"
           "                where a person reaches this monitor's page: the alerts'\n"
           "                generatorURL points at the rule there\n"
           "  --alertmanager URL\n"
           "                post reached and cleared rules to the Alertmanager at URL (API v2;\n"
           "                repeatable), through an outbox under /var/lib/zanto\n"
           "  --notify-exec PROGRAM\n"
           "                run PROGRAM (an absolute path, no shell) for every event, with the\n"
           "                event in ZPE_* variables and as JSON on its standard input; killed\n"
           "                after 10 s, at most 4 at once, retried when it fails\n"
           "  --history-tiers STEP:SPAN,...\n"
           "                the tiers of each rule's history on disk, under\n"
           "                /var/lib/zanto/monitor/history (default check:6h,1m:7d,15m:90d:\n"
           "                the rule's own interval for 6 hours, 1 minute for 7 days, 15\n"
           "                minutes for 90 days; durations in s, m, h or d)\n"
           "  --history-keep-deleted DURATION\n"
           "                how long the history of a deleted rule is kept (default 7d)\n"
           "  --rrdcached SOCKET\n"
           "                hand the history's updates to the rrdcached listening on the Unix\n"
           "                socket SOCKET, whose base folder (-b, with -B) is the history's\n"
           "                (default: start one of the monitor's own, beside that folder)\n"
           "  --no-history  keep no history on disk\n";
}

// --color auto|always|never.
monitor::ColourChoice parseColourChoice(const std::string& text) {
    // The comparison is exact: "Always" or an empty word falls through to the UsageError.
    if (text == "auto") {
        return monitor::ColourChoice::Auto;
    }
    if (text == "always") {
        return monitor::ColourChoice::Always;
    }
    if (text == "never") {
        return monitor::ColourChoice::Never;
    }
    throw tools::UsageError("--color: '" + text + "' is not one of auto, always, never");
}

// The history on disk as --history-tiers and --history-keep-deleted ask for it.
monitor::HistoryOptions historyOptionsOf(const ParsedArgs& args) {
    // The default-constructed options carry the default tiers and retention, and each option given
    // overwrites its own field alone. With none of the three given, the defaults are returned,
    // which still means that history is kept.
    monitor::HistoryOptions history;
    if (const std::optional<std::string> tiers = args.value("history-tiers")) {
        history.tiers = tools::parseHistoryTiers(*tiers, "--history-tiers");
    }
    if (const std::optional<std::string> keep = args.value("history-keep-deleted")) {
        history.keepDeletedSeconds = tools::parseDuration(*keep, "--history-keep-deleted");
    }
    if (const std::optional<std::string> socket = args.value("rrdcached")) {
        // empty() is tested first so that [0] looks at a real character. "/run/rrd.sock" passes
        // and "run/rrd.sock" is refused; whether a socket exists there is not looked at here.
        if (socket->empty() || (*socket)[0] != '/') {
            throw tools::UsageError("--rrdcached: '" + *socket +
                                    "' is not the absolute path of a Unix socket");
        }
        history.rrdcachedSocket = *socket;
    }
    return history;
}

// An http:// or https:// URL of printable ASCII, or empty when not given; throws UsageError.
std::string checkedUrl(const std::optional<std::string>& url, const char* option) {
    if (!url) {
        return "";
    }
    // Accepts 0x21 to 0x7e, so a space, a control character or a byte of a UTF-8 sequence is
    // refused. The pair of comparisons holds whether char is signed or not: the byte 0xc3 is
    // either negative and fails the first, or 195 and fails the second.
    const bool printable =
        std::all_of(url->begin(), url->end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (!printable || (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0)) {
        throw tools::UsageError(std::string(option) + ": '" + *url +
                                "' is not an http:// or https:// URL");
    }
    return *url;
}

int monitorCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    monitor::MonitorConfig config;
    config.once = args.has("once");
    config.json = args.has("json");
    config.wide = args.has("wide");
    // Without --color the config keeps the colour choice it was constructed with.
    if (const std::optional<std::string> colour = args.value("color")) {
        config.colour = parseColourChoice(*colour);
    }
    // has() guards the dereference of the optional; without the option the config's own interval
    // stands.
    if (args.has("interval")) {
        config.intervalSeconds = tools::parseSeconds(*args.value("interval"), "--interval");
    }
    // The interval has been parsed by now, so a value that parseSeconds refuses is reported ahead
    // of this conflict.
    if (config.once && args.has("interval")) {
        throw tools::UsageError("--once and --interval exclude each other");
    }
    // With --once the process exits after its round, which would leave nobody to answer requests.
    if (config.once && args.has("listen")) {
        throw tools::UsageError("--once and --listen exclude each other");
    }
    // These stay optionals, so the service can tell an option that was not given from one given an
    // empty value.
    config.fleet.textfileDir = args.value("textfile-dir");
    config.fleet.listen = args.value("listen");
    config.fleet.appliance = args.value("appliance");
    if (const std::optional<std::string> output = args.value("output")) {
        config.output = monitor::parseOutputMode(*output);
        // Saying the same thing twice is allowed: `--json --output json` passes, while `--json
        // --output table` is refused. Without --output, config.output stays unset and config.json
        // alone carries the request.
        if (config.json && *config.output != monitor::OutputMode::Json) {
            throw tools::UsageError("--json and --output " + *output + " exclude each other");
        }
    }
    // The values are applied one by one to the mapping the config starts with, so `--priority
    // 2=err` leaves the other levels as they were.
    for (const std::string& priority : args.values("priority")) {
        config.priorities.set(priority);
    }
    for (const std::string& severity : args.values("severity")) {
        config.texts.severities.set(severity);
    }
    config.texts.runbookTemplate = checkedUrl(args.value("runbook-url"), "--runbook-url");
    config.texts.externalUrl = checkedUrl(args.value("external-url"), "--external-url");
    config.alertmanagers = args.values("alertmanager");
    config.notifyExec = args.value("notify-exec");
    // Gathers the options that make sense only with a history on disk, for the two refusals below.
    // A new history option belongs in this list too, or it would be silently ignored beside
    // --no-history or --once.
    const bool historyOptions =
        args.has("history-tiers") || args.has("history-keep-deleted") || args.has("rrdcached");
    if (args.has("no-history") && historyOptions) {
        throw tools::UsageError("--no-history excludes the other --history options");
    }
    if (config.once && historyOptions) {
        throw tools::UsageError("--once keeps no history: it excludes the --history options");
    }
    // One round is no history: --once, like a monitor told so, leaves the disk alone.
    if (!config.once && !args.has("no-history")) {
        // This is the one place where the command sets fleet.history; left unset, it tells the
        // service to keep none. Bad tiers, durations or socket paths are thrown from here, still
        // ahead of the service's construction.
        config.fleet.history = historyOptionsOf(args);
    }
    // The config is moved from and must not be used after this. The service is a temporary that
    // lives until run() has returned.
    return monitor::MonitorService(std::move(config)).run(ctx.out);
}

}  // namespace

// monitor_program.cpp defines a function of the same name and signature that replaces the process
// with the monitor's program. This one does the work itself, so the two cannot be linked into one
// program.
int runMonitor(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<OptionDef> options = withFleetOptions(
        {{"once", false}, {"interval", true}, {"json", false}, {"wide", false}, {"color", true}});
    // The single command has an empty name because `monitor` has no subcommands: its options
    // follow the family's name directly.
    const std::vector<Command> commands = {
        {"",
         "monitor [--once] [--interval S] [--json] [--wide] [--color WHEN]\n"
         "                      [--textfile-dir DIR] [--listen ADDRESS:PORT]",
         std::string("Measures the enabled rules of ") + kRuleFile +
             " and marks each\n"
             "rule reached or not in the shared rule-reached state, under its section name.\n"
             "A rule is reached when its value is at or above its threshold on max_retry\n"
             "consecutive checks, taken every min_check seconds; it clears when a value\n"
             "falls below the threshold. \"no value\" changes no state; the NOTE column says\n"
             "why there is none. The table shows rule, object, resource, value, unit,\n"
             "threshold and state after every round; on a terminal it fits the window.\n"
             "One monitor runs per machine (--once excepted). SIGHUP or a change of the rule\n"
             "file reloads the rules; a rule whose threshold, max_retry and min_check are\n"
             "unchanged keeps its run of checks. Ctrl-C or SIGTERM stops it after the round\n"
             "under way.\n\n"
             "  --once        check every rule once, print the table and exit (status 1\n"
             "                when a rule could not be marked, or when the resource-\n"
             "                monitoring service does not answer and a rule needs it)\n"
             "  --interval S  seconds between rounds (default 5)\n"
             "  --json        print each round as JSON (one line per round unless --once)\n"
             "  --wide        never cut the table to the terminal's width\n"
             "  --color WHEN  colour the reached rows and those without a value: auto (on a\n"
             "                terminal, unless NO_COLOR is set), always or never\n" +
             fleetOptionsHelp(),
         options,
         monitorCommand,
         {"monitor --once", "monitor --interval 5 --listen 127.0.0.1:9464"}},
    };
    return runFamily(ctx, "monitor", "", commands, args);
}

}  // namespace zpe::cli
