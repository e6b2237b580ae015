#include "delivery.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "measure.h"
#include "rules_export.h"

namespace zpe::monitor {

namespace {

constexpr double kFirstPauseSeconds = 1.0;
constexpr double kLongestPauseSeconds = 60.0;
constexpr long kHttpTimeoutMs = 5000;
constexpr const char* kAlertsPath = "/api/v2/alerts";
constexpr const char* kExecPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using CurlOwner = Owned<CURL, curl_easy_cleanup>;
using CurlListOwner = Owned<curl_slist, curl_slist_free_all>;

size_t collectBody(char* data, size_t size, size_t count, void* sink) {
    auto* body = static_cast<std::string*>(sink);
    // Enough of the answer for a message.
    constexpr size_t kKept = 512;
    if (body->size() < kKept) {
        body->append(data, std::min(size * count, kKept - body->size()));
    }
    return size * count;
}

// FNV-1a of the text: the same on every build, unlike std::hash.
std::string stableHash(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char hex[20];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    if (_url.size() < std::strlen(kAlertsPath) ||
        _url.compare(_url.size() - std::strlen(kAlertsPath), std::string::npos, kAlertsPath) != 0) {
        _url += kAlertsPath;
    }
}

Json::Value AlertmanagerReceiver::alertOf(const Event& event,
                                          std::chrono::system_clock::time_point now) const {
    Json::Value alert(Json::objectValue);
    Json::Value& labels = alert["labels"];
    // The labels of the same alert from the fleet's rules, which Prometheus gives no empty
    // label: an empty one here would make it another alert.
    const auto label = [&labels](const char* name, const std::string& value) {
        if (!value.empty()) {
            labels[name] = jsonText(value);
        }
    };
    label("alertname", eventAlertName(event));
    label("appliance", event.appliance);
    label("rule", event.rule);
    label("kind", event.kind);
    label("object", event.object);
    label("resource", event.resource);
    if (!event.rule.empty()) {
        label("level", std::to_string(event.level));
    }
    label("receiver", event.receiver);
    // An entry of an older monitor's outbox carries no severity: the level's default.
    label("severity", event.severity.empty() ? SeverityTable().of(event.level) : event.severity);
    Json::Value& annotations = alert["annotations"];
    annotations["summary"] = jsonText(eventMessage(event));
    annotations["description"] = jsonText(eventDetails(event));
    if (!event.runbookUrl.empty()) {
        annotations["runbook_url"] = jsonText(event.runbookUrl);
    }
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
    const CurlOwner curl(curl_easy_init());
    if (!curl) {
        ret_error = "cannot start an HTTP request";
        return false;
    }
    const std::string body = toString(alerts);
    std::string answer;
    const CurlListOwner headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, _url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kHttpTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        ret_error = curl_easy_strerror(result);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
        return true;
    }
    constexpr long kTooManyRequests = 429;
    ret_refused = status >= 400 && status < 500 && status != kTooManyRequests;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
        answer.pop_back();
    }
    ret_error = "HTTP " + std::to_string(status) + (answer.empty() ? "" : ": " + answer);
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
    if (refused) {
        // Sending the same alerts again would be refused again.
        std::fprintf(stderr, "zantoperfevent monitor: %s refused %u alerts for good: %s\n",
                     name().c_str(), alerts.size(), ret_error.c_str());
        return std::vector<bool>(entries.size(), true);
    }
    return std::vector<bool>(entries.size(), false);
}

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
        _lastResend = steadyNow;
    }
}

ExecReceiver::ExecReceiver(std::string program, double timeoutSeconds)
    : _program(std::move(program)), _timeoutSeconds(timeoutSeconds) {
    struct stat status {};
    if (_program.empty() || _program[0] != '/' || stat(_program.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode) || access(_program.c_str(), X_OK) != 0) {
        throw tools::UsageError("--notify-exec: '" + _program +
                                "' is not the absolute path of an executable file");
    }
}

std::vector<std::string> ExecReceiver::environmentOf(const Json::Value& event) {
    std::vector<std::string> environment = {kExecPath};
    const struct {
        const char* variable;
        const char* member;
    } fields[] = {
        {"ZPE_EVENT", "event"},
        {"ZPE_TIME", "time"},
        {"ZPE_APPLIANCE", "appliance"},
        {"ZPE_RULE", "rule"},
        {"ZPE_KIND", "kind"},
        {"ZPE_OBJECT", "object"},
        {"ZPE_RESOURCE", "resource"},
        {"ZPE_LEVEL", "level"},
        {"ZPE_VALUE", "value"},
        {"ZPE_THRESHOLD", "threshold"},
        {"ZPE_CROSSED_THRESHOLD", "crossed_threshold"},
        {"ZPE_UNIT", "unit"},
        {"ZPE_SEVERITY", "severity"},
        {"ZPE_REASON", "reason"},
        {"ZPE_REASON_TEXT", "reason_text"},
        {"ZPE_DESCRIPTION", "description"},
        {"ZPE_DISPLAY_NAME", "display_name"},
        {"ZPE_MESSAGE", "message"},
        {"ZPE_DETAILS", "details"},
        {"ZPE_RUNBOOK_URL", "runbook_url"},
        {"ZPE_GENERATOR_URL", "generator_url"},
    };
    for (const auto& field : fields) {
        const Json::Value* value = findMember(event, field.member);
        if (value == nullptr || value->isNull()) {
            continue;
        }
        std::string text = value->isString() ? value->asString() : toString(*value);
        // A variable ends at its first NUL; the rest of a hostile value is dropped.
        text = text.substr(0, text.find('\0'));
        environment.push_back(std::string(field.variable) + "=" + text);
    }
    return environment;
}

namespace {

// One run of the program for one entry.
struct ExecRun {
    pid_t pid = -1;
    bool done = false;
    bool ok = false;
};

// Starts the program at `path` on `entry`, which it reads as JSON on its standard input,
// with the entry's fields in `environment`; its pid, or -1 with `ret_error` saying why not.
pid_t spawnOnEntry(const std::string& path, const Json::Value& entry,
                   std::vector<std::string> environment, std::string& ret_error) {
    // The monitor blocks its signals in every thread; a program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    pid_t pid = -1;
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        ret_error = std::string("cannot make a pipe: ") + zpe::errnoText(errno).text;
        return -1;
    }
    const UniqueFd readEnd(input[0]);
    const UniqueFd writeEnd(input[1]);
    const UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        pid = -1;
        ret_error = "cannot run " + path + ": " + zpe::errnoText(spawned).text;
        return -1;
    }
    // The event is far smaller than a pipe's buffer: it is written whole at once, and a
    // program that never reads it still runs.
    const std::string json = toString(entry) + "\n";
    fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
    if (write(writeEnd.get(), json.data(), json.size()) < 0) {
        // A program that exits before reading finds nothing; its status tells.
    }
    return pid;
}

// Whether `run` has ended, which it records; `ret_error` says how a failed run ended.
bool reapRun(ExecRun& run, const std::string& program, std::string& ret_error) {
    int status = 0;
    if (waitpid(run.pid, &status, WNOHANG) != run.pid) {
        return false;
    }
    run.done = true;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) {
        ret_error = program + (WIFEXITED(status)
                                   ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                   : " was stopped by signal " + std::to_string(WTERMSIG(status)));
    }
    return true;
}

// Waits for the runs until `timeoutSeconds` have passed, then kills those still running
// with their process groups. `ret_error` says what went wrong last.
void awaitRuns(std::vector<ExecRun>& runs, const std::string& program, double timeoutSeconds,
               std::string& ret_error) {
    const double deadline = steadySeconds() + timeoutSeconds;
    for (;;) {
        bool running = false;
        for (ExecRun& run : runs) {
            if (run.pid > 0 && !run.done && !reapRun(run, program, ret_error)) {
                running = true;
            }
        }
        if (!running) {
            return;
        }
        if (steadySeconds() >= deadline) {
            break;
        }
        constexpr useconds_t kPollMicroseconds = 10000;
        usleep(kPollMicroseconds);
    }
    for (ExecRun& run : runs) {
        if (run.pid > 0 && !run.done) {
            // The whole process group: whatever the program started goes too.
            kill(-run.pid, SIGKILL);
            kill(run.pid, SIGKILL);
            waitpid(run.pid, nullptr, 0);
            run.done = true;
            ret_error = program + " ran longer than " +
                        std::to_string(static_cast<int>(timeoutSeconds)) + " s and was killed";
        }
    }
}

}  // namespace

std::vector<bool> ExecReceiver::deliver(const std::vector<Json::Value>& entries,
                                        std::string& ret_error) {
    std::vector<ExecRun> runs(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        runs[i].pid = spawnOnEntry(_program, entries[i], environmentOf(entries[i]), ret_error);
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
                   OutboxLimits limits)
    : _receiver(std::move(receiver)), _outbox(outboxDir, limits) {
    _thread = std::thread([this] { run(); });
}

Delivery::~Delivery() {
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

void Delivery::offer(const std::vector<Event>& events, const std::vector<Event>& standing) {
    for (const Event& event : events) {
        if (!_receiver->wants(event.type)) {
            continue;
        }
        try {
            _outbox.push(eventToJson(event));
        } catch (const tools::Failure& e) {
            std::fprintf(stderr, "zantoperfevent monitor: %s: %s\n", _receiver->name().c_str(),
                         e.what());
        }
    }
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _standing = standing;
        _roundPending = true;
    }
    _wake.notify_all();
}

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
    double pause = kFirstPauseSeconds;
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
        if (all) {
            pause = kFirstPauseSeconds;
            continue;
        }
        std::fprintf(stderr,
                     "zantoperfevent monitor: %s: %s; trying again in %.0f s (%zu events "
                     "waiting)\n",
                     _receiver->name().c_str(), error.c_str(), pause, _outbox.size());
        std::unique_lock<std::mutex> lock(_mutex);
        if (_wake.wait_for(lock, std::chrono::duration<double>(pause), [&] { return _stop; })) {
            return;
        }
        pause = std::min(pause * 2, kLongestPauseSeconds);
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
