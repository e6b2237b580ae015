// The reference monitor as a service (monitor.h): its instance lock, its signals, the
// watchdog, reloads and readiness told to systemd, and the loop of rounds that hands each
// round's model to every output.

#include "monitor.h"
#include "identity.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>
#include <zantoutil/clock.h>
#include <zantoutil/log.h>
#include <zantoutil/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "conversions.h"
#include "delivery.h"
#include "errors.h"
#include "event_journal.h"
#include "events.h"
#include "output.h"
#include "round_figures.h"
#include "round_outputs.h"
#include "rule_file_check.h"
#include "rule_records.h"
#include "watcher.h"

namespace zpe::monitor {

namespace {

constexpr const char* kRuntimeDir = "/run/zanto";
constexpr const char* kInstanceLockPath = "/run/zanto/zantoperfevent-monitor.lock";

// In a queue that the watcher empties as it takes them (watcher.h), filtered in place: no
// second copy of the records.
std::deque<ZANTOPERFEVENT_CONF_SETTING> enabledRules() {
    std::deque<ZANTOPERFEVENT_CONF_SETTING> rules = tools::listRuleQueue();
    rules.erase(
        std::remove_if(rules.begin(), rules.end(),
                       [](const ZANTOPERFEVENT_CONF_SETTING& rule) { return rule.enable == 0; }),
        rules.end());
    return rules;
}

// One monitor per machine: two would each mark the rules by their own run of checks. The
// lock is an flock on a file under /run/zanto, which only root may write, holding the pid of
// the monitor that holds it; the kernel drops it when that process ends, however it ends.
class InstanceLock {
  public:
    void acquire() {
        // The appliance's runtime folder, which the resource-monitoring service shares.
        if (mkdir(kRuntimeDir, 0755) != 0 && errno != EEXIST) {
            const int error = errno;
            throw tools::Failure(std::string("cannot make ") + kRuntimeDir + ": " +
                                 zpe::errnoText(error).text +
                                 (error == EACCES ? " (run as root)" : ""));
        }
        _fd.reset(open(kInstanceLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (_fd.get() < 0) {
            const int error = errno;
            throw tools::Failure(std::string("cannot open the monitor's lock ") +
                                 kInstanceLockPath + ": " + zpe::errnoText(error).text +
                                 (error == EACCES ? " (run as root)" : ""));
        }
        if (flock(_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            throw tools::Failure("another monitor is running" + holderText() + "; it holds " +
                                 kInstanceLockPath);
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(_fd.get(), 0) != 0 || pwrite(_fd.get(), pid.data(), pid.size(), 0) < 0) {
            // The lock holds without the pid; only the message of a second monitor lacks it.
        }
    }

  private:
    // " (pid N)" for the monitor that holds the lock, as it wrote itself in; empty when
    // the file holds no pid.
    std::string holderText() const {
        char pid[32] = {};
        const ssize_t n = pread(_fd.get(), pid, sizeof(pid) - 1, 0);
        std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
            holder.pop_back();
        }
        return holder.empty() ? std::string() : " (pid " + holder + ")";
    }

    zpe::UniqueFd _fd;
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

// The systemd watchdog, when the unit asks for one: petted between any two rounds, and at
// half its period while the monitor waits.
class Watchdog {
  public:
    Watchdog() {
        if (sd_watchdog_enabled(0, &_usec) <= 0) {
            _usec = 0;
        }
    }
    bool enabled() const { return _usec > 0; }
    double halfPeriodSeconds() const { return static_cast<double>(_usec) / 2e6; }
    void pet() const {
        if (enabled()) {
            sd_notify(0, "WATCHDOG=1");
        }
    }

  private:
    uint64_t _usec = 0;
};

// The keys of the live view, read from a terminal on standard input: it is put into
// non-canonical mode without echo for the guard's life (signals still come from Ctrl-C),
// and given back as it was, also when the monitor stops by an exception.
class LiveKeys {
  public:
    explicit LiveKeys(bool wanted) {
        if (!wanted || isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &_saved) != 0) {
            return;
        }
        termios raw = _saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        _active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    LiveKeys(const LiveKeys&) = delete;
    LiveKeys& operator=(const LiveKeys&) = delete;
    ~LiveKeys() {
        if (_active) {
            tcsetattr(STDIN_FILENO, TCSANOW, &_saved);
        }
    }

    bool active() const { return _active; }

    // Whether "q" was typed since the last look; reads what is there without waiting.
    bool quitTyped() const {
        if (!_active) {
            return false;
        }
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        char keys[64];
        bool quit = false;
        while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            const ssize_t n = read(STDIN_FILENO, keys, sizeof(keys));
            if (n <= 0) {
                break;
            }
            quit = quit || std::memchr(keys, 'q', static_cast<size_t>(n)) != nullptr ||
                   std::memchr(keys, 'Q', static_cast<size_t>(n)) != nullptr;
        }
        return quit;
    }

  private:
    termios _saved{};
    bool _active = false;
};

// How often the live view looks for a key while it waits for the next round.
constexpr double kKeyLookSeconds = 0.1;

// Ctrl-C, SIGTERM and SIGHUP, taken between rounds and never in the middle of one: blocked
// as this is made, before any thread exists (the listener's and the round's workers), they
// stay blocked in every thread, so that none of them takes their default action.
class BlockedSignals {
  public:
    BlockedSignals() {
        sigemptyset(&_signals);
        sigaddset(&_signals, SIGINT);
        sigaddset(&_signals, SIGTERM);
        sigaddset(&_signals, SIGHUP);
        // SIGCONT continues a stopped process whatever its mask; blocked, it stays pending
        // and tells the round that it was stopped meanwhile (continuedSince).
        sigaddset(&_signals, SIGCONT);
        pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
    }

    // Whether the process was continued after a stop since the last call: takes a pending
    // SIGCONT, and waits for nothing.
    bool continuedSince() const {
        sigset_t cont;
        sigemptyset(&cont);
        sigaddset(&cont, SIGCONT);
        const timespec now{};
        bool continued = false;
        while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
            continued = true;
        }
        return continued;
    }

    // Waits up to `seconds` for one of the signals; returns it, or 0 when none came, and
    // SIGTERM for a "q" typed on the live view's `keys`. It looks for a pending signal even
    // when no time is left, so that rounds which overrun their interval still see every
    // signal between two rounds. Pets the watchdog first and at half its period meanwhile.
    int wait(double seconds, const Watchdog& watchdog, const LiveKeys& keys) const {
        const double end = steadySeconds() + std::max(seconds, 0.0);
        for (;;) {
            watchdog.pet();
            if (keys.quitTyped()) {
                return SIGTERM;
            }
            const double left = std::max(end - steadySeconds(), 0.0);
            double slice = watchdog.enabled() ? std::min(left, watchdog.halfPeriodSeconds()) : left;
            slice = keys.active() ? std::min(slice, kKeyLookSeconds) : slice;
            timespec timeout{};
            timeout.tv_sec = static_cast<time_t>(slice);
            timeout.tv_nsec = static_cast<long>((slice - std::floor(slice)) * 1e9);
            const int signal = sigtimedwait(&_signals, nullptr, &timeout);
            if (signal > 0) {
                return signal;
            }
            if ((errno != EINTR && errno != EAGAIN) || steadySeconds() >= end) {
                return keys.quitTyped() ? SIGTERM : 0;
            }
        }
    }

  private:
    sigset_t _signals{};
};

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

// Whether the rows are coloured: with --color=auto on a terminal that is no "dumb" one,
// unless NO_COLOR is set to anything but empty text (no-color.org).
bool useColour(ColourChoice choice, bool terminal) {
    if (choice != ColourChoice::Auto) {
        return choice == ColourChoice::Always;
    }
    // Read as the monitor starts, before any thread changes the environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* noColour = std::getenv("NO_COLOR");
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* term = std::getenv("TERM");
    return terminal && (noColour == nullptr || *noColour == '\0') &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

// The output that the options ask for: --json, else --output, else the table on a
// terminal (and for --once) and events elsewhere.
OutputMode outputModeOf(const MonitorConfig& config, std::FILE* out) {
    if (config.json) {
        return OutputMode::Json;
    }
    if (config.output) {
        return *config.output;
    }
    return config.once ? OutputMode::Table : defaultOutputMode(fileno(out));
}

// Where the rounds are printed: as JSON, one document per line unless once; as a table,
// which on a terminal fits its width, and which a live view (a terminal, not once)
// redraws in place under a title line; or as the round's events, one line each.
class RoundPrinter {
  public:
    RoundPrinter(std::FILE* out, const MonitorConfig& config)
        : _out(out),
          _config(config),
          _mode(outputModeOf(config, out)),
          _terminal(_mode == OutputMode::Table && isatty(fileno(out)) == 1),
          _live(_terminal && !config.once),
          _colour(_mode == OutputMode::Table && useColour(config.colour, _terminal)),
          _keys(_live),
          _events(out, isJournalStream(fileno(out)), config.priorities) {}

    // The live view's keys: "q" stops the monitor.
    const LiveKeys& keys() const { return _keys; }

    // The first frame of a live view, at once, while the first round measures.
    void firstFrame(const RoundFigures& round) const {
        if (_live) {
            printFrame(round);
        }
    }

    void print(const RoundFigures& round, const std::vector<Event>& events) {
        if (_mode == OutputMode::Events) {
            for (const Event& event : events) {
                _events.write(event);
            }
        } else if (_mode == OutputMode::Json) {
            tools::printJson(_out, roundToJson(round), !_config.once);
        } else if (_live) {
            printFrame(round);
        } else if (_config.once) {
            printRoundTable(_out, round, viewNow());
        } else {
            const View view = viewNow();
            printTitle(round, view);
            printRoundTable(_out, round, view);
            std::fputc('\n', _out);
        }
        std::fflush(_out);
    }

  private:
    // A live view fits the window; a table printed once fits its width and scrolls.
    View viewNow() const {
        View view = _terminal && !_config.wide ? terminalView(_out) : View{};
        view.rows = _live ? view.rows : 0;
        view.colour = _colour;
        return view;
    }

    void printFrame(const RoundFigures& round) const {
        const View view = viewNow();
        std::fputs("\033[H\033[J", _out);
        printTitle(round, view);
        printRoundTable(_out, round, view);
    }

    void printTitle(const RoundFigures& round, const View& view) const {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[64] = {};
        std::strftime(stamp, sizeof(stamp), "%F %T", &local);
        std::string title = std::string(stamp) + ", " + std::to_string(round.rules.size()) +
                            " rules every " + tools::formatValue(_config.intervalSeconds) + " s (" +
                            (_keys.active() ? "q quits)" : "Ctrl-C stops)");
        std::fprintf(_out, "%s\n",
                     (view.width > 0 ? tools::cutToWidth(title, view.width) : title).c_str());
    }

    std::FILE* _out;
    const MonitorConfig& _config;
    OutputMode _mode;
    bool _terminal;
    bool _live;
    bool _colour;
    LiveKeys _keys;
    EventWriter _events;
};

// What the watcher found of the rule-reached segment, on standard error: a reset each
// time, a busy segment once for each stretch of busy rounds, not on every round, and with
// `once` the marks that could not be written.
class SegmentNotices {
  public:
    void tell(const RuleWatcher& watcher, bool once) {
        if (watcher.segmentWasReset()) {
            std::fprintf(stderr,
                         "zantoperfevent monitor: the rule-reached segment could not be used and "
                         "was reset\n");
        }
        if (!watcher.segmentBusy().empty() && watcher.segmentBusy() != _reportedBusy) {
            std::fprintf(stderr, "zantoperfevent monitor: %s; %s\n", watcher.segmentBusy().c_str(),
                         once ? "nothing was marked or reset" : "trying again every round");
        }
        _reportedBusy = watcher.segmentBusy();
        if (once && !watcher.markFailure().empty()) {
            std::fprintf(stderr, "zantoperfevent monitor: cannot mark the rules: %s\n",
                         watcher.markFailure().c_str());
        }
    }

  private:
    std::string _reportedBusy;
};

// What a hand edit of the rule file made the store read otherwise than written, one line
// each on standard error, each time the rules are loaded: the store itself says nothing.
void logRuleFileFindings(const char* prog) {
    try {
        const std::optional<tools::RuleFileCheck> check =
            tools::checkRuleFile(kRuleFile, tools::CheckedRules::kDropped);
        if (!check) {
            return;
        }
        for (const tools::RuleFileFinding& finding : check->findings) {
            std::fprintf(stderr, "%s: %s\n", prog, formatFinding(kRuleFile, finding).c_str());
        }
    } catch (const tools::Failure&) {
        // Reading the rules fails too and says why.
    }
}

size_t reachedCount(const RoundFigures& report) {
    return static_cast<size_t>(
        std::count_if(report.rules.begin(), report.rules.end(),
                      [](const RuleFigures& rule) { return rule.state.value_or(false); }));
}

// One line on standard error for what the monitor watches, after the first round and after
// the first round of each reload (when the marks are known), and a warning when there is
// nothing to watch: an operator reads it in `systemctl status` and the journal.
void tellWatching(const RoundFigures& report) {
    struct stat status {};
    if (stat(kRuleFile, &status) != 0) {
        std::fprintf(stderr,
                     "zantoperfevent monitor: warning: no rule file %s: watching no rules until "
                     "one is added ('zantoperfevent rules add')\n",
                     kRuleFile);
    } else if (report.rules.empty()) {
        std::fprintf(stderr,
                     "zantoperfevent monitor: warning: no enabled rule in %s: watching no rules\n",
                     kRuleFile);
    } else {
        std::fprintf(stderr, "zantoperfevent monitor: watching %zu rules, %zu reached, from %s\n",
                     report.rules.size(), reachedCount(report), kRuleFile);
    }
}

// The service's one-line state for `systemctl status`, told after a round that changed it.
void notifyStatus(const RoundFigures& report, std::string& last) {
    std::string status = "STATUS=watching " + std::to_string(report.rules.size()) + " rules, " +
                         std::to_string(reachedCount(report)) + " reached";
    if (report.resourceMonitorAnswered && !*report.resourceMonitorAnswered) {
        status += "; the resource-monitoring service does not answer";
    }
    if (status != last) {
        sd_notify(0, status.c_str());
        last = status;
    }
}

// Reads the enabled rules anew into the watcher, telling systemd that it reloads. A rule
// file that cannot be read keeps the rules that were watched, with the reason on standard
// error. `ret_reloaded` is set when the rules were read.
void reloadRules(RuleWatcher& watcher, bool& ret_reloaded) {
    sd_notify(0, "RELOADING=1");
    try {
        logRuleFileFindings("zantoperfevent monitor");
        watcher.setRules(enabledRules());
        ret_reloaded = true;
    } catch (const tools::Failure& e) {
        std::fprintf(stderr, "zantoperfevent monitor: %s; keeping the %zu rules watched\n",
                     e.what(), watcher.size());
    }
    sd_notify(0, "READY=1");
}

// Serves what comes between two rounds until the steady clock reaches `nextRound`, or at
// once when it has passed (a round that overran its interval): the watchdog, every signal
// that is pending or comes, and a reload on SIGHUP or a change of the rule file. False
// when a signal asks the monitor to stop.
bool serveUntilNextRound(const BlockedSignals& signals, const Watchdog& watchdog,
                         const LiveKeys& keys, double nextRound, RuleFileStamp& ruleFile,
                         RuleWatcher& watcher, bool& ret_reloaded) {
    for (;;) {
        const int signal = signals.wait(nextRound - steadySeconds(), watchdog, keys);
        if (signal == SIGINT || signal == SIGTERM) {
            return false;
        }
        if (signal == SIGHUP || ruleFile.changed()) {
            ruleFile.changed();
            reloadRules(watcher, ret_reloaded);
        }
        if (signal == 0) {
            return true;
        }
    }
}

// The exit status of `monitor --once`: 1 when a rule could not be marked, or when the
// resource-monitoring service does not answer and a rule needs it (said on standard error).
int onceStatus(const RoundFigures& round, bool marked) {
    const bool serviceDown = round.resourceMonitorAnswered && !*round.resourceMonitorAnswered;
    if (serviceDown) {
        std::fprintf(stderr,
                     "zantoperfevent monitor: the resource-monitoring service does not answer at "
                     "%s (start it with %s)\n",
                     tools::kResourceMonitorSocket, tools::kResourceMonitorStart);
    }
    return marked && !serviceDown ? tools::kExitOk : tools::kExitFailure;
}

// The deliveries that the options ask for, each with its outbox.
std::vector<std::unique_ptr<Delivery>> startDeliveries(const MonitorConfig& config) {
    std::vector<std::unique_ptr<Receiver>> receivers;
    // A standing alert is sent again once a resend period has passed: the interval, never
    // less than the pauses' least (30 s).
    const double resend = std::max(config.intervalSeconds, config.deliveryPauses.minResendSeconds);
    for (const std::string& url : config.alertmanagers) {
        receivers.push_back(std::make_unique<AlertmanagerReceiver>(url, resend));
    }
    if (config.notifyExec) {
        receivers.push_back(std::make_unique<ExecReceiver>(
            *config.notifyExec, config.deliveryPauses.execTimeoutSeconds));
    }
    std::vector<std::unique_ptr<Delivery>> deliveries;
    for (std::unique_ptr<Receiver>& receiver : receivers) {
        const std::string dir = outboxDirFor(config.outboxRoot, receiver->name());
        deliveries.push_back(std::make_unique<Delivery>(
            std::move(receiver), dir, config.outboxLimits, config.deliveryPauses));
    }
    return deliveries;
}

std::vector<OutboxFigures> outboxFigures(const std::vector<std::unique_ptr<Delivery>>& deliveries) {
    std::vector<OutboxFigures> figures;
    figures.reserve(deliveries.size());
    for (const auto& delivery : deliveries) {
        const Outbox& outbox = delivery->outbox();
        figures.push_back({delivery->receiver().name(), outbox.size(), outbox.bytes(),
                           outbox.dropped(), outbox.corrupt(), outbox.writeFailures(),
                           outbox.unwritten(), outbox.lastWriteSeconds()});
    }
    return figures;
}

// Hands the round's events to every delivery, with the alerts that still stand: the rules
// reached, and the watcher's own.
void deliverEvents(const std::vector<std::unique_ptr<Delivery>>& deliveries,
                   const EventDetector& detector, WatcherAlerts& watcherAlerts,
                   const RoundFigures& report, double intervalSeconds,
                   const std::vector<Event>& events) {
    if (deliveries.empty()) {
        return;
    }
    std::vector<Event> standing = detector.standing(report);
    const std::vector<Event> watcher =
        watcherAlerts.standing(report, intervalSeconds, outboxFigures(deliveries));
    standing.insert(standing.end(), watcher.begin(), watcher.end());
    for (const auto& delivery : deliveries) {
        delivery->offer(events, standing);
    }
}

// The tests' build stops the monitor with SIGKILL at a step of the first round that has
// events, the step named by ZPE_TEST_KILL_AT ("measured", "written", "marked"), so that a
// test can see what a kill at each step leaves; and takes the deliveries' pauses from
// ZPE_TEST_DELIVERY_PAUSES ("FIRST,LONGEST,RESEND,EXEC" seconds). The packages' build
// reads neither.
class TestSeams {
  public:
    explicit TestSeams(MonitorConfig& config) {
#ifdef ZPE_TEST_SEAMS
        // Read as the monitor starts, before any thread exists.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (const char* step = std::getenv("ZPE_TEST_KILL_AT")) {
            _killAt = step;
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (const char* pauses = std::getenv("ZPE_TEST_DELIVERY_PAUSES")) {
            DeliveryPauses& p = config.deliveryPauses;
            std::string_view rest = pauses;
            for (double* pause : {&p.firstRetrySeconds, &p.longestRetrySeconds, &p.minResendSeconds,
                                  &p.execTimeoutSeconds}) {
                const size_t comma = rest.find(',');
                *pause = tools::parseSeconds(rest.substr(0, comma), "ZPE_TEST_DELIVERY_PAUSES");
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
#else
        (void)config;
#endif
    }

    void step(const char* name, const std::vector<Event>& events) const {
        if (!events.empty() && _killAt == name) {
            raise(SIGKILL);
        }
    }

  private:
    std::string _killAt;
};

}  // namespace

MonitorService::MonitorService(MonitorConfig config) : _config(std::move(config)) {}

int MonitorService::run(std::FILE* out) {
    const JournalWarnings warnings;
    if (_config.once && (!_config.alertmanagers.empty() || _config.notifyExec)) {
        throw tools::UsageError(
            "--once delivers nothing: --alertmanager and --notify-exec need a monitor "
            "that runs on");
    }
    const TestSeams seams(_config);
    const BlockedSignals signals;
    // The lock comes first: a second monitor fails on it before it listens or writes.
    InstanceLock instance;
    if (!_config.once) {
        instance.acquire();
    }
    FleetOutputs fleet(_config.fleet);
    RuleFileStamp ruleFile;
    ruleFile.changed();
    RuleWatcher watcher(fleet.appliance(), _config.texts);
    logRuleFileFindings("zantoperfevent monitor");
    watcher.setRules(enabledRules());
    if (_config.once && watcher.size() == 0) {
        throw tools::Failure(std::string("no enabled rules in ") + kRuleFile);
    }
    const RoundSetting setting{_config.intervalSeconds, fleet.appliance(), fleet.active()};
    EventDetector detector(fleet.appliance(), _config.texts);
    WatcherAlerts watcherAlerts(fleet.appliance(), _config.texts);
    const std::vector<std::unique_ptr<Delivery>> deliveries = startDeliveries(_config);
    RoundPrinter printer(out, _config);
    RoundFigures first = watcher.report();
    completeRound(first, setting);
    printer.firstFrame(first);
    const Watchdog watchdog;
    sd_notify(0, "READY=1");

    SegmentNotices notices;
    bool tellPending = true;
    std::string status;
    for (;;) {
        const double start = steadySeconds();
        const auto started = std::chrono::steady_clock::now();
        // A stop between two rounds leaves no round long: only one within this round counts.
        (void)signals.continuedSince();
        watcher.measureRound(_config.once, true);
        RoundFigures round = watcher.report();
        round.stoppedMeanwhile = signals.continuedSince();
        const std::vector<Event> events = detector.detect(round);
        seams.step("measured", events);
        // The events are on disk before the marks that they follow from: a monitor killed
        // in between starts again from marks that have not moved, finds the same events and
        // notifies them (again, at worst).
        deliverEvents(deliveries, detector, watcherAlerts, round, _config.intervalSeconds, events);
        seams.step("written", events);
        const bool marked = watcher.markRound(&round);
        seams.step("marked", events);
        notices.tell(watcher, _config.once);
        fleet.recordEvents(events);
        completeRound(round, setting);
        round.outboxes = outboxFigures(deliveries);
        printer.print(round, events);
        if (tellPending && !_config.once) {
            tellWatching(round);
            tellPending = false;
        }
        notifyStatus(round, status);
        if (fleet.active()) {
            fleet.publish(round, started);
        }
        if (_config.once) {
            return onceStatus(round, marked);
        }
        if (!serveUntilNextRound(signals, watchdog, printer.keys(), start + _config.intervalSeconds,
                                 ruleFile, watcher, tellPending)) {
            sd_notify(0, "STOPPING=1");
            return tools::kExitOk;
        }
    }
}

RoundFigures measureRulesOnce() {
    RoundFigures report;
    {
        // Gone before the round's figures are made: at 100,000 rules the watcher's records
        // alone take 125 MB.
        RuleWatcher watcher;
        logRuleFileFindings("zantoperfevent metrics");
        watcher.setRules(enabledRules());
        if (watcher.size() == 0) {
            throw tools::Failure(std::string("no enabled rules in ") + kRuleFile);
        }
        watcher.runRound(true, true);
        if (!watcher.segmentBusy().empty()) {
            std::fprintf(stderr, "zantoperfevent metrics: %s; nothing was marked\n",
                         watcher.segmentBusy().c_str());
        }
        report = watcher.report();
    }
    completeRound(report, RoundSetting{0.0, hostName(), true});
    return report;
}

}  // namespace zpe::monitor
