// The reference monitor (zantoperfevent monitor).
// It measures the enabled rules, applies the default policy (policy.h) and marks each rule
// in the shared rule-reached state under its section name (watcher.h). It runs as a
// service: one instance per machine, SIGHUP or any change of the rule file reloads the
// rules, and systemd hears of its readiness, reloads and stop.

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <zantoperfevent/rule_reached.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "delivery.h"
#include "errors.h"
#include "event_journal.h"
#include "events.h"
#include "fleet_outputs.h"
#include "monitor.h"
#include "objects.h"
#include "output.h"
#include "rule_file_check.h"
#include "rule_records.h"
#include "text.h"
#include "units.h"
#include "watcher.h"

namespace zpe::cli {

namespace {

constexpr const char* kRuntimeDir = "/run/zanto";
constexpr const char* kInstanceLockPath = "/run/zanto/zantoperfevent-monitor.lock";

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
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

// One monitor per machine: two would each mark the rules by their own run of checks. The
// lock is an flock on a file under /run/zanto, which only root may write, holding the pid of
// the monitor that holds it; the kernel drops it when that process ends, however it ends.
class InstanceLock {
  public:
    void acquire() {
        // The appliance's runtime folder, which the resource-monitoring service shares.
        if (mkdir(kRuntimeDir, 0755) != 0 && errno != EEXIST) {
            throw Failure(std::string("cannot make ") + kRuntimeDir + ": " + errnoText(errno) +
                          (errno == EACCES ? " (run as root)" : ""));
        }
        const int fd = open(kInstanceLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw Failure(std::string("cannot open the monitor's lock ") + kInstanceLockPath +
                          ": " + errnoText(errno) + (errno == EACCES ? " (run as root)" : ""));
        }
        _fd = fd;
        if (flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            char pid[32] = {};
            const ssize_t n = pread(_fd, pid, sizeof(pid) - 1, 0);
            std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "";
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
                holder.pop_back();
            }
            throw Failure("another monitor is running" +
                          (holder.empty() ? std::string() : " (pid " + holder + ")") +
                          "; it holds " + kInstanceLockPath);
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(_fd, 0) != 0 || pwrite(_fd, pid.data(), pid.size(), 0) < 0) {
            // The lock holds without the pid; only the message of a second monitor lacks it.
        }
    }

    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() {
        if (_fd >= 0) {
            close(_fd);
        }
    }

  private:
    int _fd = -1;
};

// A change of the rule file, seen by its status: any write of the store replaces the file
// by rename, so that its inode and change time move; a hand edit moves the change time.
class RuleFileStamp {
  public:
    // Takes the current stamp; true when it differs from the one taken before.
    bool changed() {
        struct stat status {};
        Stamp now;
        if (stat(kRuleFile, &status) == 0) {
            now = {true,
                   status.st_ino,
                   status.st_size,
                   status.st_mtim.tv_sec,
                   status.st_mtim.tv_nsec,
                   status.st_ctim.tv_sec,
                   status.st_ctim.tv_nsec};
        }
        const bool differs = !(now == _stamp);
        _stamp = now;
        return differs;
    }

  private:
    struct Stamp {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        time_t mtime = 0;
        long mtimeNs = 0;
        time_t ctime = 0;
        long ctimeNs = 0;
        bool operator==(const Stamp& other) const {
            return exists == other.exists && inode == other.inode && size == other.size &&
                   mtime == other.mtime && mtimeNs == other.mtimeNs && ctime == other.ctime &&
                   ctimeNs == other.ctimeNs;
        }
    };
    Stamp _stamp;
};

std::string objectText(const RuleOutcome& rule) {
    return rule.kind != nullptr ? describeObject(*rule.kind, rule.object)
                                : "type " + std::to_string(rule.type);
}

std::string unitText(const RuleOutcome& rule) {
    if (rule.kind == nullptr || !measures(*rule.kind, rule.resource)) {
        return "-";
    }
    return unitSymbol(unitOf(rule.kind->kind, rule.resource));
}

std::string stateText(const RuleOutcome& rule) {
    if (!rule.reached) {
        return rule.measured ? "unknown" : "-";
    }
    if (*rule.reached) {
        return "reached";
    }
    if (rule.run > 0) {
        return "pending " + std::to_string(rule.run) + "/" + std::to_string(rule.maxRetry);
    }
    return "not reached";
}

// The reason for no value, then why the state is not marked.
std::string noteText(const RuleOutcome& rule) {
    std::string note;
    if (rule.measured && !rule.measurement.value) {
        note = rule.measurement.reason.text;
    }
    if (!rule.note.empty()) {
        note += (note.empty() ? "" : "; ") + rule.note;
    }
    return note;
}

struct View {
    size_t width = 0;  // 0: as wide as the rows
    size_t rows = 0;   // 0: every row
};

void printTable(std::FILE* out, const RoundReport& report, const View& view) {
    Table table({"RULE", "OBJECT", "RESOURCE", "VALUE", "UNIT", "THRESHOLD", "STATE", "NOTE"});
    table.setCuttable({true, true, false, false, false, false, false, true});
    for (const RuleOutcome& rule : report.rules) {
        std::string value = "measuring\u2026";
        if (rule.measured) {
            value = rule.measurement.value ? formatValue(*rule.measurement.value) : "no value";
        }
        table.addRow({rule.rule, objectText(rule), resourceName(rule.resource), value,
                      unitText(rule), std::to_string(rule.threshold), stateText(rule),
                      noteText(rule)});
    }
    table.print(out, view.width, view.rows);
}

Json::Value roundToJson(const RoundReport& report) {
    Json::Value round(Json::objectValue);
    round["time"] = formatUtcTime(report.time);
    round["duration_seconds"] = report.durationSeconds;
    round["resource_monitor_answered"] = report.resourceMonitorAnswered
                                             ? Json::Value(*report.resourceMonitorAnswered)
                                             : Json::Value();
    round["rules"] = Json::Value(Json::arrayValue);
    for (const RuleOutcome& rule : report.rules) {
        Json::Value entry = objectToJson(rule.type, rule.object, rule.resource);
        entry["rule"] = rule.rule;
        entry["level"] = rule.level;
        entry["threshold"] = rule.threshold;
        entry["max_retry"] = rule.maxRetry;
        entry["min_check"] = rule.minCheck;
        if (rule.measured) {
            addMeasurementToJson(rule.measurement, entry);
        } else {
            entry["value"] = Json::Value();
        }
        entry["run"] = rule.run;
        entry["reached"] = rule.reached ? Json::Value(*rule.reached) : Json::Value();
        entry["state"] = stateText(rule);
        entry["marked"] = rule.marked;
        if (!rule.note.empty()) {
            entry["note"] = rule.note;
        }
        round["rules"].append(entry);
    }
    return round;
}

double epochSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The round as plain figures, for the ways out to a fleet (fleet_outputs.h).
RoundFigures roundFigures(const RoundReport& report, double interval,
                          const std::string& appliance) {
    RoundFigures round;
    round.appliance = appliance;
    round.version = toolVersion();
    round.durationSeconds = report.durationSeconds;
    round.startedAt = epochSeconds(report.time) - report.durationSeconds;
    round.intervalSeconds = interval;
    round.serviceAnswered =
        report.resourceMonitorAnswered ? *report.resourceMonitorAnswered : resourceMonitorAnswers();
    round.json = roundToJson(report);
    for (const RuleOutcome& rule : report.rules) {
        RuleFigures figures;
        figures.name = rule.rule;
        figures.type = rule.type;
        figures.kind = rule.kind != nullptr ? rule.kind->name : "unknown";
        figures.object = rule.object;
        figures.resource = rule.resource;
        figures.level = rule.level;
        figures.threshold = rule.threshold;
        figures.maxRetry = rule.maxRetry;
        figures.minCheck = rule.minCheck;
        figures.checked = rule.measured;
        if (rule.measured) {
            figures.value = rule.measurement.value;
            figures.measuredAt = epochSeconds(rule.measurement.time);
            if (!rule.measurement.value) {
                figures.reason = rule.measurement.reason.text;
                figures.reasonCode = causeName(rule.measurement.reason.cause);
            }
        }
        figures.run = rule.run;
        // The mark as the segment holds it, which the appliance's other readers see too.
        // As the watcher knows it: one query per rule would read the whole state each time.
        figures.reachedKnown = rule.segmentState.has_value();
        figures.reached = rule.segmentState.value_or(false);
        round.rules.push_back(std::move(figures));
    }
    return round;
}

// The terminal's size, for a live view that fits it; 0 where it cannot be had.
View terminalView(std::FILE* out) {
    View view;
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        view.width = size.ws_col;
        // The title line and a last line for the cursor stay visible.
        view.rows = size.ws_row > 2 ? size.ws_row - 2 : 0;
    }
    return view;
}

// Waits up to `seconds` for one of `signals`, which the caller has blocked in every
// thread; returns the signal, or 0 when none came. It looks for a pending signal even when
// no time is left, so that rounds which overrun their interval still see every signal
// between two rounds. With a systemd watchdog, pets it first and at half its period
// meanwhile.
int waitForSignal(const sigset_t& signals, double seconds, uint64_t watchdogUsec) {
    const double end = steadySeconds() + std::max(seconds, 0.0);
    for (;;) {
        if (watchdogUsec > 0) {
            sd_notify(0, "WATCHDOG=1");
        }
        const double left = std::max(end - steadySeconds(), 0.0);
        const double slice =
            watchdogUsec > 0 ? std::min(left, static_cast<double>(watchdogUsec) / 2e6) : left;
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(slice);
        timeout.tv_nsec = static_cast<long>((slice - std::floor(slice)) * 1e9);
        const int signal = sigtimedwait(&signals, nullptr, &timeout);
        if (signal > 0) {
            return signal;
        }
        if ((errno != EINTR && errno != EAGAIN) || steadySeconds() >= end) {
            return 0;
        }
    }
}

// What a hand edit of the rule file made the store read otherwise than written, one line
// each on standard error, each time the rules are loaded: the store itself says nothing.
void logRuleFileFindings() {
    try {
        const std::optional<RuleFileCheck> check = checkRuleFile(kRuleFile);
        if (!check) {
            return;
        }
        for (const RuleFileFinding& finding : check->findings) {
            std::fprintf(stderr, "zantoperfevent monitor: %s\n",
                         formatFinding(kRuleFile, finding).c_str());
        }
    } catch (const Failure&) {
        // Reading the rules fails too and says why.
    }
}

// Reads the enabled rules anew into the watcher. A rule file that cannot be read keeps the
// rules that were watched, with the reason on standard error.
void reloadRules(RuleWatcher& watcher) {
    try {
        logRuleFileFindings();
        watcher.setRules(enabledRules());
    } catch (const Failure& e) {
        std::fprintf(stderr, "zantoperfevent monitor: %s; keeping the %zu rules watched\n",
                     e.what(), watcher.size());
    }
}

// Serves what comes between two rounds until the steady clock reaches `nextRound`, or at
// once when it has passed (a round that overran its interval): the watchdog, every signal
// that is pending or comes, and a reload on SIGHUP or a change of the rule file. False
// when a signal asks the monitor to stop.
bool serveUntilNextRound(const sigset_t& signals, double nextRound, uint64_t watchdogUsec,
                         RuleFileStamp& ruleFile, RuleWatcher& watcher) {
    for (;;) {
        const int signal = waitForSignal(signals, nextRound - steadySeconds(), watchdogUsec);
        if (signal == SIGINT || signal == SIGTERM) {
            return false;
        }
        if (signal == SIGHUP || ruleFile.changed()) {
            sd_notify(0, "RELOADING=1");
            ruleFile.changed();
            reloadRules(watcher);
            sd_notify(0, "READY=1");
        }
        if (signal == 0) {
            return true;
        }
    }
}

}  // namespace

MonitorService::MonitorService(MonitorConfig config) : _config(std::move(config)) {}

// The deliveries that the options ask for, each with its outbox.
std::vector<std::unique_ptr<Delivery>> startDeliveries(const MonitorConfig& config) {
    std::vector<std::unique_ptr<Receiver>> receivers;
    // A standing alert is sent again every few rounds, at least every 30 s.
    constexpr double kMinResendSeconds = 30.0;
    const double resend = std::max(config.intervalSeconds, kMinResendSeconds);
    for (const std::string& url : config.alertmanagers) {
        receivers.push_back(std::make_unique<AlertmanagerReceiver>(url, resend));
    }
    if (config.notifyExec) {
        receivers.push_back(std::make_unique<ExecReceiver>(*config.notifyExec));
    }
    std::vector<std::unique_ptr<Delivery>> deliveries;
    if (!receivers.empty()) {
        // Once, before any delivery's thread exists.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    for (std::unique_ptr<Receiver>& receiver : receivers) {
        const std::string dir = outboxDirFor(config.outboxRoot, receiver->name());
        deliveries.push_back(
            std::make_unique<Delivery>(std::move(receiver), dir, config.outboxLimits));
    }
    return deliveries;
}

std::vector<OutboxFigures> outboxFigures(const std::vector<std::unique_ptr<Delivery>>& deliveries) {
    std::vector<OutboxFigures> figures;
    for (const auto& delivery : deliveries) {
        figures.push_back({delivery->receiver().name(), delivery->outbox().size(),
                           delivery->outbox().bytes(), delivery->outbox().dropped(),
                           delivery->outbox().corrupt()});
    }
    return figures;
}

int MonitorService::run(std::FILE* out) {
    const bool once = _config.once;
    OutputMode mode = once ? OutputMode::Table : defaultOutputMode(fileno(out));
    if (_config.output) {
        mode = *_config.output;
    }
    if (_config.json) {
        mode = OutputMode::Json;
    }
    const bool json = mode == OutputMode::Json;
    const double interval = _config.intervalSeconds;
    if (once && (!_config.alertmanagers.empty() || _config.notifyExec)) {
        throw UsageError(
            "--once delivers nothing: --alertmanager and --notify-exec need a monitor "
            "that runs on");
    }

    // Ctrl-C, SIGTERM and SIGHUP are taken between rounds, never in the middle of one:
    // blocked here, before any thread exists (the listener's and the round's workers), they
    // stay blocked in every thread, so that none of them takes their default action.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The lock comes first: a second monitor fails on it before it listens or writes.
    InstanceLock instance;
    if (!once) {
        instance.acquire();
    }
    FleetOutputs fleet(_config.fleet);
    RuleFileStamp ruleFile;
    ruleFile.changed();
    RuleWatcher watcher;
    logRuleFileFindings();
    watcher.setRules(enabledRules());
    if (once && watcher.size() == 0) {
        throw Failure(std::string("no enabled rules in ") + kRuleFile);
    }

    EventDetector detector(fleet.appliance());
    EventWriter eventWriter(out, isJournalStream(fileno(out)), _config.priorities);
    const std::vector<std::unique_ptr<Delivery>> deliveries = startDeliveries(_config);

    const bool table = mode == OutputMode::Table;
    const bool terminal = table && isatty(fileno(out)) == 1;
    const bool live = terminal && !once;
    // A live view fits the window; a table printed once fits its width and scrolls.
    auto viewNow = [&] {
        View view = terminal && !_config.wide ? terminalView(out) : View{};
        view.rows = live ? view.rows : 0;
        return view;
    };
    auto printTitle = [&](const View& view) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[64] = {};
        std::strftime(stamp, sizeof(stamp), "%F %T", &local);
        std::string title = std::string(stamp) + ", every " + formatValue(interval) + " s, " +
                            std::to_string(watcher.size()) + " rules (Ctrl-C stops)";
        std::fprintf(out, "%s\n", (view.width > 0 ? cutToWidth(title, view.width) : title).c_str());
    };
    if (live) {
        // The first frame at once, while the first round measures.
        const View view = viewNow();
        std::fputs("\033[H\033[J", out);
        printTitle(view);
        printTable(out, watcher.report(), view);
    }
    uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) <= 0) {
        watchdogUsec = 0;
    }
    sd_notify(0, "READY=1");

    std::string reportedBusy;
    for (;;) {
        const double start = steadySeconds();
        const bool marked = watcher.runRound(once, true);
        const RoundReport report = watcher.report();
        if (watcher.segmentWasReset()) {
            std::fprintf(stderr,
                         "zantoperfevent monitor: the rule-reached segment could not be used and "
                         "was reset\n");
        }
        // Said once for each stretch of busy rounds, not on every round.
        if (!watcher.segmentBusy().empty() && watcher.segmentBusy() != reportedBusy) {
            std::fprintf(stderr, "zantoperfevent monitor: %s; %s\n", watcher.segmentBusy().c_str(),
                         once ? "nothing was marked or reset" : "trying again every round");
        }
        reportedBusy = watcher.segmentBusy();
        if (once && !watcher.markFailure().empty()) {
            std::fprintf(stderr, "zantoperfevent monitor: cannot mark the rules: %s\n",
                         watcher.markFailure().c_str());
        }
        const std::vector<Event> events = detector.detect(report);
        if (!deliveries.empty()) {
            const std::vector<Event> standing = detector.standing(report);
            for (const auto& delivery : deliveries) {
                delivery->offer(events, standing);
            }
        }
        fleet.recordEvents(events);
        if (mode == OutputMode::Events) {
            for (const Event& event : events) {
                eventWriter.write(event);
            }
        } else if (json) {
            printJson(out, roundToJson(report), !once);
        } else {
            const View view = viewNow();
            if (live) {
                std::fputs("\033[H\033[J", out);
            }
            if (!once) {
                printTitle(view);
            }
            printTable(out, report, view);
            if (!once && !live) {
                std::fputc('\n', out);
            }
        }
        std::fflush(out);
        if (fleet.active()) {
            RoundFigures figures = roundFigures(report, interval, fleet.appliance());
            figures.outboxes = outboxFigures(deliveries);
            fleet.publish(std::move(figures));
        }
        if (once) {
            const bool serviceDown =
                report.resourceMonitorAnswered && !*report.resourceMonitorAnswered;
            if (serviceDown) {
                std::fprintf(stderr,
                             "zantoperfevent monitor: the resource-monitoring service does not "
                             "answer at %s (start it with %s)\n",
                             kResourceMonitorSocket, kResourceMonitorStart);
            }
            return marked && !serviceDown ? kExitOk : kExitFailure;
        }
        if (!serveUntilNextRound(signals, start + interval, watchdogUsec, ruleFile, watcher)) {
            sd_notify(0, "STOPPING=1");
            return kExitOk;
        }
    }
}

RoundFigures measureRulesOnce() {
    RuleWatcher watcher;
    logRuleFileFindings();
    watcher.setRules(enabledRules());
    if (watcher.size() == 0) {
        throw Failure(std::string("no enabled rules in ") + kRuleFile);
    }
    watcher.runRound(true, true);
    if (!watcher.segmentBusy().empty()) {
        std::fprintf(stderr, "zantoperfevent metrics: %s; nothing was marked\n",
                     watcher.segmentBusy().c_str());
    }
    return roundFigures(watcher.report(), 0.0, hostName());
}

}  // namespace zpe::cli
