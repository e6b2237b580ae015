#include "delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zantoutil/clock.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/text.h>
#include <zantoutil/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "event_fields.h"
#include "http_client.h"
#include "measure.h"
#include "output.h"
#include "rules_export.h"
#include "utc_time.h"

namespace zpe::monitor {

namespace {

constexpr int kHttpTimeoutMs = 5000;
// How much of a receiver's answer a message quotes.
constexpr size_t kQuotedAnswerBytes = 200;
constexpr const char* kAlertsPath = "/api/v2/alerts";
// A run inherits nothing from the monitor's own environment, so its PATH has to be given here.
constexpr const char* kExecPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// FNV-1a of the text: the same on every build, unlike std::hash.
std::string stableHash(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // The cast matters for bytes above 0x7F: where char is signed they would be sign-extended
        // and give another hash, and with it another folder name. The multiplication wraps modulo
        // 2^64, as the algorithm expects.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    // 16 hex digits and the NUL fit; the zero padding keeps the length the same for every hash.
    char hex[20];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace

AlertmanagerReceiver::AlertmanagerReceiver(const std::string& url, double resendSeconds)
    : _url(url), _resendSeconds(resendSeconds) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        throw tools::UsageError("--alertmanager: '" + url + "' is not an http:// or https:// URL");
    }
    while (!_url.empty() && _url.back() == '/') {
        _url.pop_back();
    }
    // The length is tested first, since the subtraction would wrap around for a URL shorter than
    // the path.
    if (_url.size() < std::strlen(kAlertsPath) ||
        _url.compare(_url.size() - std::strlen(kAlertsPath), std::string::npos, kAlertsPath) != 0) {
        _url += kAlertsPath;
    }
}

Json::Value AlertmanagerReceiver::alertOf(const Event& event,
                                          std::chrono::system_clock::time_point now) const {
    Json::Value alert(Json::objectValue);
    alertFields(event, alert["labels"], alert["annotations"]);
    if (!event.generatorUrl.empty()) {
        alert["generatorURL"] = jsonText(event.generatorUrl);
    }
    alert["startsAt"] = tools::formatUtcTime(event.since);
    const auto ahead = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(4 * _resendSeconds));
    const bool resolved = event.type == EventType::Cleared || event.over;
    alert["endsAt"] = tools::formatUtcTime(resolved ? event.time : now + ahead);
    return alert;
}

bool AlertmanagerReceiver::post(const Json::Value& alerts, bool& ret_refused,
                                std::string& ret_error) {
    ret_refused = false;
    HttpRequest request;
    request.method = "POST";
    request.url = _url;
    request.body = toString(alerts);
    request.timeoutMs = kHttpTimeoutMs;
    // Enough of the answer for a message.
    request.keptBytes = 512;
    const HttpAnswer answer = httpExchange(request);
    if (answer.status == 0) {
        ret_error = answer.error;
        return false;
    }
    const int status = answer.status;
    if (status >= 200 && status < 300) {
        return true;
    }
    // Only an answer about the alerts themselves can never change: Alertmanager's 400 for
    // alerts it cannot take, and 422. A timeout (408), a limit (429), a server's trouble
    // (5xx) or a proxy in front of it (404, 401 while it is set up) may pass.
    constexpr int kBadRequest = 400;
    constexpr int kUnprocessable = 422;
    ret_refused = status == kBadRequest || status == kUnprocessable;
    ret_error = "HTTP " + std::to_string(status) +
                (answer.body.empty() ? "" : ": " + quoteForLog(answer.body, kQuotedAnswerBytes));
    return false;
}

std::vector<bool> AlertmanagerReceiver::deliver(const std::vector<Json::Value>& entries,
                                                std::string& ret_error) {
    const auto now = std::chrono::system_clock::now();
    Json::Value alerts(Json::arrayValue);
    for (const Json::Value& entry : entries) {
        if (const std::optional<Event> event = eventFromJson(entry)) {
            alerts.append(alertOf(*event, now));
        }
    }
    bool refused = false;
    if (alerts.empty() || post(alerts, refused, ret_error)) {
        return std::vector<bool>(entries.size(), true);
    }
    if (!refused) {
        return std::vector<bool>(entries.size(), false);
    }
    if (alerts.size() == 1) {
        // Sending the same alert again would be refused again.
        std::fprintf(stderr, "zantoperfevent monitor: %s refused 1 alerts for good: %s\n",
                     name().c_str(), ret_error.c_str());
        return std::vector<bool>(entries.size(), true);
    }
    // Alertmanager refuses a whole batch for one alert that it cannot take: each is sent
    // on its own, so that only that one is lost.
    std::vector<bool> done;
    done.reserve(entries.size());
    for (const Json::Value& entry : entries) {
        done.push_back(deliver({entry}, ret_error)[0]);
    }
    return done;
}

// Repeats the standing alerts before their endsAt passes. run() calls it on the delivery thread,
// so _lastResend needs no lock.
void AlertmanagerReceiver::idle(const std::vector<Event>& standing) {
    const auto steadyNow = std::chrono::steady_clock::now();
    if (standing.empty() ||
        steadyNow - _lastResend < std::chrono::duration<double>(_resendSeconds)) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    Json::Value alerts(Json::arrayValue);
    for (const Event& event : standing) {
        alerts.append(alertOf(event, now));
    }
    bool refused = false;
    std::string error;
    if (post(alerts, refused, error)) {
        // Set only on success: after a failure the next idle call tries again without waiting for
        // the interval. The time taken is that from before the request, so the request's own
        // duration counts towards the interval.
        _lastResend = steadyNow;
    }
}

ExecReceiver::ExecReceiver(std::string program, double timeoutSeconds)
    : _program(std::move(program)), _timeoutSeconds(timeoutSeconds) {
    // stat follows links, so a link to a program is accepted. The regular-file test is needed
    // because a directory can pass the X_OK test too.
    struct stat status {};
    if (_program.empty() || _program[0] != '/' || stat(_program.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode) || access(_program.c_str(), X_OK) != 0) {
        throw tools::UsageError("--notify-exec: '" + _program +
                                "' is not the absolute path of an executable file");
    }
}

std::vector<std::string> ExecReceiver::environmentOf(const Json::Value& event) {
    std::vector<std::string> environment = {kExecPath};
    const std::vector<std::string> fields = environmentFields(event);
    environment.insert(environment.end(), fields.begin(), fields.end());
    return environment;
}

namespace {

// One run of the program for one entry, through its keeper (runKeeper).
struct ExecRun {
    pid_t keeper = -1;
    UniqueFd output;  // the run's standard error
    UniqueFd status;  // the program's wait status, from the keeper
    std::string said;
    size_t unsaid = 0;  // bytes said beyond what is kept
    bool done = false;
    bool ok = false;
};

// The descriptors of a keeper: the program's standard input, output and error are its own
// 0, 1 and 2; the program's status goes out on kStatusFd.
constexpr int kStatusFd = 3;

// Kills every child of the calling process, a subreaper, and reaps them, until it has none:
// the orphans of a killed one come to it in turn. Only async-signal-safe calls, for the
// keeper, a fork of a threaded process.
void endEveryChild() {
    char path[64] = "/proc/self/task/";
    {
        // The keeper has one thread, whose id is its pid; the number written by hand, as
        // snprintf is not async-signal-safe.
        char digits[16];
        size_t n = 0;
        for (pid_t pid = getpid(); pid > 0 && n < sizeof(digits); pid /= 10) {
            digits[n++] = static_cast<char>('0' + pid % 10);
        }
        size_t at = std::strlen(path);
        while (n > 0) {
            path[at++] = digits[--n];
        }
        std::memcpy(path + at, "/children", sizeof("/children"));
    }
    for (;;) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        char list[4096];
        const ssize_t got = fd >= 0 ? read(fd, list, sizeof(list)) : -1;
        if (fd >= 0) {
            close(fd);
        }
        pid_t pid = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (list[i] >= '0' && list[i] <= '9') {
                pid = pid * 10 + (list[i] - '0');
            } else if (pid > 0) {
                kill(pid, SIGKILL);
                pid = 0;
            }
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
        // Reaps what has ended; blocks while a killed child is still on its way out.
        const pid_t reaped = waitpid(-1, nullptr, 0);
        if (reaped < 0 && errno == ECHILD) {
            return;
        }
    }
}

// The keeper of one run, in a child of the monitor: a subreaper, so that whatever the
// program starts, even in a session of its own, stays below it. It runs the program, waits
// for it, sends its wait status on kStatusFd, then ends every process left. A SIGTERM from
// the monitor (the run took too long) ends the program and the rest at once. Only
// async-signal-safe calls: the monitor has threads.
[[noreturn]] void runKeeper(const char* path, char* const argv[], char* const envp[]) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The keeper must not outlive the monitor, which alone would end the run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const pid_t program = fork();
    if (program == 0) {
        // The monitor blocks its signals in every thread; a program starts with none
        // blocked and the default actions. Only 0, 1 and 2 go with it: librrd opens its
        // databases without O_CLOEXEC.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            sigaction(signal, &defaults, nullptr);
        }
        // The forked keeper has one thread: the process's mask is that thread's.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_range(kStatusFd, ~0U, 0);
        execve(path, argv, envp);
        constexpr int kCannotRun = 127;
        _exit(kCannotRun);
    }
    // The run's pipes belong to the program alone, so that their ends tell when it is done.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        close(fd);
    }
    int status = 0;
    bool exited = program < 0;
    while (!exited) {
        const pid_t reaped = waitpid(program, &status, WNOHANG);
        exited = reaped == program || (reaped < 0 && errno != EINTR);
        constexpr long kPollNanoseconds = 10'000'000;
        const timespec slice{0, kPollNanoseconds};
        if (!exited && sigtimedwait(&term, nullptr, &slice) == SIGTERM) {
            break;
        }
    }
    if (exited && program > 0) {
        ssize_t ignored = write(kStatusFd, &status, sizeof(status));
        (void)ignored;
    }
    if (program > 0) {
        kill(-program, SIGKILL);
    }
    endEveryChild();
    _exit(0);
}

// Starts the program at `path` on `entry`, which it reads as JSON on its standard input,
// with the entry's fields in `environment`, under a keeper of its own; false with
// `ret_error` saying why not.
bool startRun(const std::string& path, const Json::Value& entry,
              std::vector<std::string> environment, ExecRun& run, std::string& ret_error) {
    int input[2];
    int output[2];
    int status[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        ret_error = std::string("cannot make a pipe: ") + zpe::errnoText(errno).text;
        return false;
    }
    const UniqueFd inputRead(input[0]);
    const UniqueFd inputWrite(input[1]);
    if (pipe2(output, O_CLOEXEC) != 0) {
        ret_error = std::string("cannot make a pipe: ") + zpe::errnoText(errno).text;
        return false;
    }
    UniqueFd outputRead(output[0]);
    const UniqueFd outputWrite(output[1]);
    if (pipe2(status, O_CLOEXEC) != 0) {
        ret_error = std::string("cannot make a pipe: ") + zpe::errnoText(errno).text;
        return false;
    }
    UniqueFd statusRead(status[0]);
    const UniqueFd statusWrite(status[1]);
    const UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    // The keeper takes SIGTERM only when it waits for it: blocked before the fork, so that
    // one sent early is not its death, leaving the run's processes to init.
    sigset_t term;
    sigset_t before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    const pid_t keeper = fork();
    if (keeper == 0) {
        if (dup2(inputRead.get(), STDIN_FILENO) < 0 || dup2(devNull.get(), STDOUT_FILENO) < 0 ||
            dup2(outputWrite.get(), STDERR_FILENO) < 0 || dup2(statusWrite.get(), kStatusFd) < 0) {
            _exit(1);
        }
        close_range(kStatusFd + 1, ~0U, 0);
        runKeeper(path.c_str(), argv, envp.data());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (keeper < 0) {
        ret_error = "cannot run " + path + ": " + zpe::errnoText(errno).text;
        return false;
    }
    run.keeper = keeper;
    fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
    run.output = std::move(outputRead);
    run.status = std::move(statusRead);
    // The event is far smaller than a pipe's buffer: it is written whole at once, and a
    // program that never reads it still runs.
    const std::string json = toString(entry) + "\n";
    fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
    if (write(inputWrite.get(), json.data(), json.size()) < 0) {
        // A program that exits before reading finds nothing; its status tells.
    }
    return true;
}

// Takes what the run wrote on its standard error so far, keeping the first
// kQuotedOutputBytes and counting the rest: a program that writes without end costs the
// monitor nothing but the reads.
void readOutput(ExecRun& run) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(run.output.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        const size_t room = ExecReceiver::kQuotedOutputBytes - run.said.size();
        const size_t kept = std::min(room, static_cast<size_t>(n));
        run.said.append(buffer, kept);
        run.unsaid += static_cast<size_t>(n) - kept;
    }
}

// Whether the run's keeper has ended, which it records with the program's status;
// `ret_error` says how a failed run ended.
bool reapRun(ExecRun& run, const std::string& program, std::string& ret_error) {
    if (waitpid(run.keeper, nullptr, WNOHANG) != run.keeper) {
        return false;
    }
    run.done = true;
    int status = 0;
    if (read(run.status.get(), &status, sizeof(status)) != sizeof(status)) {
        ret_error = program + " could not be run";
        return true;
    }
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) {
        ret_error = program + (WIFEXITED(status)
                                   ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                   : " was stopped by signal " + std::to_string(WTERMSIG(status)));
    }
    return true;
}

// Waits for the runs until `timeoutSeconds` have passed, reading what they say, then has
// the keepers of those still running end them. `ret_error` says what went wrong last.
void awaitRuns(std::vector<ExecRun>& runs, const std::string& program, double timeoutSeconds,
               std::string& ret_error) {
    const double deadline = steadySeconds() + timeoutSeconds;
    for (;;) {
        std::vector<pollfd> outputs;
        bool running = false;
        for (ExecRun& run : runs) {
            if (run.keeper > 0 && !run.done) {
                readOutput(run);
                running = !reapRun(run, program, ret_error) || running;
                outputs.push_back({run.output.get(), POLLIN, 0});
            }
        }
        if (!running || steadySeconds() >= deadline) {
            break;
        }
        constexpr int kPollMilliseconds = 10;
        poll(outputs.data(), outputs.size(), kPollMilliseconds);
    }
    for (ExecRun& run : runs) {
        if (run.keeper > 0 && !run.done) {
            kill(run.keeper, SIGTERM);
            waitpid(run.keeper, nullptr, 0);
            run.done = true;
            ret_error = program + " ran longer than " + tools::formatValue(timeoutSeconds) +
                        " s and was killed";
        }
        if (run.keeper > 0) {
            readOutput(run);
        }
        if (!run.said.empty() || run.unsaid > 0) {
            std::fprintf(
                stderr, "zantoperfevent monitor: notify-exec %s said: %s\n", program.c_str(),
                quoteForLog(run.said, ExecReceiver::kQuotedOutputBytes, run.unsaid).c_str());
        }
    }
}

}  // namespace

std::vector<bool> ExecReceiver::deliver(const std::vector<Json::Value>& entries,
                                        std::string& ret_error) {
    std::vector<ExecRun> runs(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        startRun(_program, entries[i], environmentOf(entries[i]), runs[i], ret_error);
    }
    awaitRuns(runs, _program, _timeoutSeconds, ret_error);
    std::vector<bool> done;
    done.reserve(runs.size());
    for (const ExecRun& run : runs) {
        done.push_back(run.ok);
    }
    return done;
}

Delivery::Delivery(std::unique_ptr<Receiver> receiver, const std::string& outboxDir,
                   OutboxLimits limits, DeliveryPauses pauses)
    : _receiver(std::move(receiver)), _outbox(outboxDir, limits), _pauses(pauses) {
    _thread = std::thread([this] { run(); });
}

// run() looks at _stop when the outbox is empty or during a pause after a failure, so the join
// waits for a delivery in progress and for further batches as long as they succeed. Entries that
// failed are left in the outbox.
Delivery::~Delivery() {
    {
        // Setting the flag under the lock keeps run() from missing it between testing its
        // condition and going to sleep.
        const std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

bool Delivery::offer(const std::vector<Event>& events, const std::vector<Event>& standing) {
    std::vector<Json::Value> values;
    for (const Event& event : events) {
        if (_receiver->wants(event.type)) {
            values.push_back(eventToJson(event));
        }
    }
    // Also without events: those that an earlier round could not write go now.
    const bool written = _outbox.push(values);
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _standing = standing;
        _roundPending = true;
    }
    _wake.notify_all();
    return written;
}

// Returns true at once for an empty outbox and false at once for zero seconds with entries
// waiting. Entries being delivered still count, as run() removes them only afterwards.
bool Delivery::drain(double seconds) {
    const double end = steadySeconds() + seconds;
    while (_outbox.size() > 0) {
        if (steadySeconds() >= end) {
            return false;
        }
        constexpr useconds_t kPollMicroseconds = 10000;
        usleep(kPollMicroseconds);
    }
    return true;
}

void Delivery::run() {
    double pause = _pauses.firstRetrySeconds;
    for (;;) {
        const std::vector<Outbox::Entry> entries = _outbox.front(_receiver->batch());
        if (entries.empty()) {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [&] { return _stop || _roundPending || _outbox.size() > 0; });
            if (_stop) {
                return;
            }
            if (_roundPending && _outbox.size() == 0) {
                _roundPending = false;
                const std::vector<Event> standing = _standing;
                lock.unlock();
                _receiver->idle(standing);
            }
            continue;
        }
        std::vector<Json::Value> values;
        values.reserve(entries.size());
        for (const Outbox::Entry& entry : entries) {
            values.push_back(entry.value);
        }
        std::string error;
        const std::vector<bool> done = _receiver->deliver(values, error);
        bool all = true;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i < done.size() && done[i]) {
                _outbox.remove(entries[i].id);
            } else {
                all = false;
            }
        }
        _outbox.settle();
        if (all) {
            pause = _pauses.firstRetrySeconds;
            continue;
        }
        std::fprintf(stderr,
                     "zantoperfevent monitor: %s: %s; trying again in %s s (%zu events "
                     "waiting)\n",
                     _receiver->name().c_str(), error.c_str(), tools::formatValue(pause).c_str(),
                     _outbox.size());
        std::unique_lock<std::mutex> lock(_mutex);
        if (_wake.wait_for(lock, std::chrono::duration<double>(pause), [&] { return _stop; })) {
            return;
        }
        pause = std::min(pause * 2, _pauses.longestRetrySeconds);
    }
}

std::string outboxDirFor(const std::string& root, const std::string& receiverName) {
    std::string safe;
    for (const char c : receiverName.substr(0, 48)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
        safe += plain ? c : '_';
    }
    return root + "/" + safe + "-" + stableHash(receiverName);
}

}  // namespace zpe::monitor
