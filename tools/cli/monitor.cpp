// zantoperfevent monitor [--once] [--interval S]: the reference monitor. It measures the
// enabled rules, applies the default policy (policy.h) and marks each rule in the shared
// rule-reached state under its section name.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <zantoperfevent/rule_reached.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "command.h"
#include "fleet_outputs.h"
#include "monitor.h"
#include "objects.h"
#include "output.h"
#include "policy.h"
#include "rule_records.h"
#include "segment.h"

namespace zpe::cli {

namespace {

constexpr double kDefaultIntervalSeconds = 5.0;
// Service measurements mostly sleep, so many run at once; this bounds the threads.
constexpr size_t kMaxWorkers = 64;

struct WatchedRule {
    explicit WatchedRule(const ZANTOPERFEVENT_CONF_SETTING& rule)
        : setting(rule),
          key(rule.name),
          kind(kindOfType(rule.type)),
          policy(rule.threshold, rule.max_retry, rule.min_check) {}

    // Starts the policy in the state that the rule's mark holds, so that a monitor started
    // anew neither drops nor repeats a mark.
    void seed() {
        policy = RulePolicy(setting.threshold, setting.max_retry, setting.min_check,
                            ZANTOPerfEventIsRuleReached(setting.name));
        seeded = true;
    }

    ZANTOPERFEVENT_CONF_SETTING setting;
    std::string key;       // the rule's section name: its key in the rule-reached state
    const KindInfo* kind;  // null when the type chooses no kind of object
    std::string problem;   // why the rule is not measured, if it is not
    std::unique_ptr<ZANTO_PERF_EVENT::ValueGetter> getter;  // null when not measured
    RulePolicy policy;
    // Whether the policy starts from the rule's mark: false while the rule-reached state
    // could not be read, during which the rule is measured but not checked.
    bool seeded = false;
    // The last check.
    bool checked = false;
    double value = -1.0;
    double measuredAt = 0;  // seconds since the epoch
    std::string digest;
    std::string error;  // an exception that the measurement raised
    bool markPending = false;
};

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<ZANTOPERFEVENT_CONF_SETTING> enabledRules() {
    std::vector<ZANTOPERFEVENT_CONF_SETTING> enabled;
    for (const ZANTOPERFEVENT_CONF_SETTING& setting : listRules()) {
        if (setting.enable != 0) {
            enabled.push_back(setting);
        }
    }
    return enabled;
}

// Builds each rule's getter.
std::vector<std::unique_ptr<WatchedRule>> watchRules(
    const std::vector<ZANTOPERFEVENT_CONF_SETTING>& settings) {
    std::vector<std::unique_ptr<WatchedRule>> watched;
    for (const ZANTOPERFEVENT_CONF_SETTING& setting : settings) {
        auto rule = std::make_unique<WatchedRule>(setting);
        if (rule->kind == nullptr) {
            rule->problem = "unknown type " + std::to_string(setting.type);
        } else if (rule->kind->needsName && setting.service[0] == '\0') {
            rule->problem = std::string("kind ") + rule->kind->name + " needs a name";
        } else if (!measures(*rule->kind, setting.resource)) {
            rule->problem = "resource not measured for kind " + std::string(rule->kind->name);
        } else {
            rule->getter = makeGetter(rule->kind->kind, setting.service, setting.resource);
            rule->problem = getterProblem(rule->kind->kind, *rule->getter);
            if (!rule->problem.empty()) {
                rule->getter.reset();
            }
        }
        watched.push_back(std::move(rule));
    }
    return watched;
}

// Measures the rules, each on a worker thread, so that the 3-second measurements of
// services overlap. The LUN getters share one unguarded statistics snapshot in the
// library, so they take turns.
void measure(const std::vector<WatchedRule*>& rules) {
    std::mutex lunTurn;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < rules.size(); i = next++) {
            WatchedRule& rule = *rules[i];
            rule.error.clear();
            rule.digest.clear();
            try {
                std::unique_lock<std::mutex> turn(lunTurn, std::defer_lock);
                if (rule.kind->kind == ObjectKind::Lun) {
                    turn.lock();
                }
                rule.value = rule.getter->GetValue();
                rule.digest = rule.getter->GetHash();
            } catch (const std::exception& e) {
                rule.value = -1.0;
                rule.error = e.what();
            }
        }
    };
    const size_t count = std::min(rules.size(), kMaxWorkers);
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The rule-reached segment as the monitor sees it between rounds. Its lock lies in /tmp,
// where any user may hold it: a segment that cannot be used while its lock is held is
// busy, and the monitor tries again on its next round; it resets only a segment that
// fails with its lock free.
struct SegmentState {
    bool ready = false;
    std::string busy;      // why the last round could not use it, or empty
    std::string reported;  // the busy text last written to standard error
};

void prepareSegment(SegmentState& segment,
                    const std::vector<std::unique_ptr<WatchedRule>>& watched) {
    segment.busy.clear();
    if (!segment.ready) {
        switch (setUpSegment(true)) {
            case SegmentSetup::Busy: {
                std::string holders;
                accessLockBusy(holders);
                segment.busy = accessLockBusyText(holders);
                return;
            }
            case SegmentSetup::Reset:
                std::fprintf(stderr,
                             "zantoperfevent monitor: the rule-reached segment could not be used "
                             "and was reset\n");
                break;
            case SegmentSetup::Existing:
            case SegmentSetup::Created:
                break;
        }
        segment.ready = true;
    }
    for (const auto& rule : watched) {
        if (!rule->seeded) {
            rule->seed();
        }
    }
}

// One round: measures every rule that is due (all of them with `all`), feeds the values
// to the policies and marks the rules; a mark that could not be written is written again
// on the next round, due or not. Returns whether every mark was written.
bool runRound(const std::vector<std::unique_ptr<WatchedRule>>& watched, SegmentState& segment,
              bool all) {
    prepareSegment(segment, watched);
    const double now = steadySeconds();
    std::vector<WatchedRule*> due;
    for (const auto& rule : watched) {
        if (rule->getter && (all || !rule->seeded || rule->policy.isDue(now))) {
            due.push_back(rule.get());
        }
    }
    measure(due);
    const double measuredAt = wallSeconds();
    bool marked = segment.busy.empty();
    for (WatchedRule* rule : due) {
        rule->measuredAt = measuredAt;
        rule->checked = true;
        if (rule->seeded) {
            rule->policy.check(rule->value, now);
        }
        if (!isNoValue(rule->value)) {
            rule->markPending = rule->seeded;
        }
    }
    for (const auto& rule : watched) {
        if (!rule->markPending) {
            continue;
        }
        if (ZANTOPerfEventRuleReachedUpdate(rule->key.data(), rule->policy.reached()) == 0) {
            rule->markPending = false;
        } else {
            marked = false;
        }
    }
    if (!marked && segment.busy.empty()) {
        std::string holders;
        if (accessLockBusy(holders)) {
            segment.busy = accessLockBusyText(holders);
        }
    }
    return marked;
}

std::string stateText(const WatchedRule& rule) {
    if (!rule.problem.empty()) {
        return "not measured: " + rule.problem;
    }
    std::string text;
    if (rule.policy.reached()) {
        text = "reached";
    } else if (rule.policy.run() > 0) {
        text = "pending " + std::to_string(rule.policy.run()) + "/" +
               std::to_string(rule.policy.maxRetry());
    } else {
        text = "not reached";
    }
    if (!rule.seeded) {
        return "waiting for the rule-reached state";
    }
    if (rule.markPending) {
        text += " (not marked)";
    }
    if (!rule.error.empty()) {
        text += " (" + rule.error + ")";
    }
    return text;
}

void printTable(Context& ctx, const std::vector<std::unique_ptr<WatchedRule>>& watched) {
    Table table({"RULE", "OBJECT", "RESOURCE", "VALUE", "THRESHOLD", "STATE"});
    for (const auto& rule : watched) {
        const std::string object = rule->kind != nullptr
                                       ? describeObject(*rule->kind, rule->setting.service)
                                       : "type " + std::to_string(rule->setting.type);
        const std::string value = rule->checked ? formatValue(rule->value) : "-";
        table.addRow({rule->key, object, resourceName(rule->setting.resource), value,
                      std::to_string(rule->setting.threshold), stateText(*rule)});
    }
    table.print(ctx.out);
}

Json::Value roundJson(const std::vector<std::unique_ptr<WatchedRule>>& watched) {
    Json::Value round(Json::objectValue);
    round["time"] = static_cast<Json::Int64>(std::time(nullptr));
    round["rules"] = Json::Value(Json::arrayValue);
    for (const auto& rule : watched) {
        Json::Value entry(Json::objectValue);
        entry["rule"] = rule->key;
        entry["kind"] = rule->kind != nullptr ? rule->kind->name : "unknown";
        entry["object"] = rule->setting.service;
        entry["resource"] = resourceName(rule->setting.resource);
        entry["resource_number"] = rule->setting.resource;
        entry["value"] = rule->checked ? valueToJson(rule->value) : Json::Value();
        entry["threshold"] = rule->setting.threshold;
        entry["max_retry"] = rule->policy.maxRetry();
        entry["min_check"] = rule->setting.min_check;
        entry["run"] = rule->policy.run();
        entry["reached"] = rule->seeded ? Json::Value(rule->policy.reached()) : Json::Value();
        entry["marked"] =
            rule->seeded && rule->checked && !isNoValue(rule->value) && !rule->markPending;
        if (!rule->digest.empty()) {
            entry["digest"] = rule->digest;
        }
        if (!rule->problem.empty()) {
            entry["problem"] = rule->problem;
        }
        if (!rule->error.empty()) {
            entry["error"] = rule->error;
        }
        round["rules"].append(entry);
    }
    return round;
}

// The round as plain figures, for the ways out to a fleet (fleet_outputs.h).
RoundFigures roundFigures(const std::vector<std::unique_ptr<WatchedRule>>& watched,
                          double startedAt, double duration, double interval) {
    RoundFigures round;
    round.startedAt = startedAt;
    round.durationSeconds = duration;
    round.intervalSeconds = interval;
    round.serviceAnswered = resourceMonitorAnswers();
    round.json = roundJson(watched);
    for (const auto& rule : watched) {
        RuleFigures figures;
        figures.name = rule->key;
        figures.type = rule->setting.type;
        figures.kind = rule->kind != nullptr ? rule->kind->name : "unknown";
        figures.object = rule->setting.service;
        figures.resource = rule->setting.resource;
        figures.level = rule->setting.level;
        figures.threshold = rule->setting.threshold;
        figures.maxRetry = rule->policy.maxRetry();
        figures.minCheck = rule->setting.min_check;
        figures.checked = rule->checked;
        if (rule->checked && !isNoValue(rule->value)) {
            figures.value = rule->value;
        }
        figures.measuredAt = rule->measuredAt;
        if (!rule->problem.empty()) {
            figures.reason = rule->problem;
            figures.reasonCode = "not_measured";
        } else if (!rule->error.empty()) {
            figures.reason = rule->error;
            figures.reasonCode = "error";
        } else if (rule->checked && !figures.value) {
            figures.reason = "no value";
            figures.reasonCode = "no_value";
        }
        figures.run = rule->policy.run();
        figures.reached = ZANTOPerfEventIsRuleReached(rule->key.c_str());
        round.rules.push_back(std::move(figures));
    }
    return round;
}

// Reads the enabled rules and builds their getters.
std::vector<std::unique_ptr<WatchedRule>> startWatching() {
    const std::vector<ZANTOPERFEVENT_CONF_SETTING> settings = enabledRules();
    if (settings.empty()) {
        throw Failure(std::string("no enabled rules in ") + kRuleFile);
    }
    return watchRules(settings);
}

void printJsonRound(Context& ctx, const std::vector<std::unique_ptr<WatchedRule>>& watched,
                    bool oneLine) {
    printJson(ctx.out, roundJson(watched), oneLine);
}

// Waits up to `seconds` for SIGINT or SIGTERM, which the caller has blocked in every
// thread; returns true when one came.
bool waitForStop(const sigset_t& stopSignals, double seconds) {
    const double end = steadySeconds() + seconds;
    for (;;) {
        const double left = end - steadySeconds();
        if (left <= 0) {
            return false;
        }
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left);
        timeout.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
        const int signal = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signal > 0) {
            return true;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

int monitorCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    const bool once = args.has("once");
    const bool json = args.has("json");
    const double interval = args.has("interval")
                                ? parseSeconds(*args.value("interval"), "--interval")
                                : kDefaultIntervalSeconds;
    if (once && args.has("interval")) {
        throw UsageError("--once and --interval exclude each other");
    }

    // Ctrl-C and SIGTERM are taken between rounds, never in the middle of one: blocked
    // here, before any worker thread exists, they stay blocked in every thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FleetOutputs fleet(args);
    const auto watched = startWatching();
    SegmentState segment;

    const bool refresh = !once && !json && isatty(fileno(ctx.out)) == 1;
    for (;;) {
        const double start = steadySeconds();
        const double startedAt = wallSeconds();
        const bool marked = runRound(watched, segment, once);
        if (fleet.active()) {
            fleet.publish(roundFigures(watched, startedAt, steadySeconds() - start, interval));
        }
        // Said once for each stretch of busy rounds, not on every round.
        if (!segment.busy.empty() && segment.busy != segment.reported) {
            std::fprintf(stderr, "zantoperfevent monitor: %s; %s\n", segment.busy.c_str(),
                         once ? "nothing was marked or reset" : "trying again every round");
        }
        segment.reported = segment.busy;
        if (json) {
            printJsonRound(ctx, watched, !once);
        } else {
            if (refresh) {
                std::fputs("\033[H\033[J", ctx.out);
            }
            if (!once) {
                const std::time_t now = std::time(nullptr);
                char stamp[64] = {};
                std::strftime(stamp, sizeof(stamp), "%F %T", std::localtime(&now));
                std::fprintf(ctx.out, "%s, every %s s (Ctrl-C stops)\n", stamp,
                             formatValue(interval).c_str());
            }
            printTable(ctx, watched);
            if (!once && !refresh) {
                std::fputc('\n', ctx.out);
            }
        }
        std::fflush(ctx.out);
        if (once) {
            return marked ? kExitOk : kExitFailure;
        }
        if (waitForStop(stopSignals, interval - (steadySeconds() - start))) {
            return kExitOk;
        }
    }
}

}  // namespace

RoundFigures measureRulesOnce() {
    const auto watched = startWatching();
    SegmentState segment;
    const double start = steadySeconds();
    const double startedAt = wallSeconds();
    runRound(watched, segment, true);
    if (!segment.busy.empty()) {
        std::fprintf(stderr, "zantoperfevent metrics: %s; nothing was marked\n",
                     segment.busy.c_str());
    }
    return roundFigures(watched, startedAt, steadySeconds() - start, 0.0);
}

int runMonitor(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"", "monitor [--once] [--interval S] [--json]",
         std::string("Measures the enabled rules of ") + kRuleFile +
             " and marks each\n"
             "rule reached or not in the shared rule-reached state, under its section name.\n"
             "A rule is reached when its value is at or above its threshold on max_retry\n"
             "consecutive checks, taken every min_check seconds; it clears when a value\n"
             "falls below the threshold. \"no value\" changes no state. The table shows\n"
             "rule, object, resource, value, threshold and state after every round.\n"
             "Ctrl-C or SIGTERM stops it after the round under way.\n\n"
             "  --once        check every rule once, print the table and exit (status 1\n"
             "                when a rule could not be marked)\n"
             "  --interval S  seconds between rounds (default 5)\n"
             "  --json        print each round as JSON (one line per round unless --once)\n" +
             fleetOptionsHelp(),
         withFleetOptions({{"once", false}, {"interval", true}, {"json", false}}), monitorCommand},
    };
    return runFamily(ctx, "monitor", "", commands, args);
}

}  // namespace zpe::cli
