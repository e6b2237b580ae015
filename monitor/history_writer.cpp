#include "history_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/clock.h>
#include <zantoutil/log.h>
#include <zantoutil/own_folder.h>
#include <zantoutil/owned.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "errors.h"
#include "text.h"

namespace zpe::monitor {

namespace {

// An age cut down to its largest whole unit: a file aged 8 days and a few seconds, as the
// clock reads it a moment after, is "8 d", not "691203 s".
long wholeAge(long seconds) {
    for (const long unit : {86400L, 3600L, 60L}) {
        if (seconds >= unit) {
            return seconds - seconds % unit;
        }
    }
    return seconds;
}

// rrdcached writes its journal through a stdio buffer of a file system block (4 KiB): an
// update that this many bytes of later updates followed has reached the journal file. The
// journal's lines are as long as the updates sent, and it writes lines of its own beside.
constexpr size_t kResendBytes = size_t{64} * 1024;
constexpr const char* kAsideMark = ".aside-";

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void report(const std::string& message) {
    std::fprintf(stderr, "zantoperfevent monitor: %s\n", message.c_str());
}

// Whether `name` is a database's file name or one that was moved aside.
bool isHistoryFile(const std::string& name) {
    return name[0] != '.' && name.size() > 4 &&
           (name.compare(name.size() - 4, 4, ".rrd") == 0 ||
            name.find(std::string(".rrd") + kAsideMark) != std::string::npos);
}

// Whether `name` is the temporary file of a database whose creation was cut short:
// rrdcached's librrd writes NAME.rrdXXXXXX and renames it. The file names of databases hold no
// other dot.
bool isCreationLeftOver(const std::string& name) {
    const size_t at = name.rfind(".rrd");
    if (name[0] == '.' || at == std::string::npos || name.size() != at + 4 + 6) {
        return false;
    }
    for (size_t i = at + 4; i < name.size(); ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    return true;
}

// Whether the header of the database `name` in the folder still passes the check: rrdcached's
// librrd writes each file again minutes after its updates came, and a header changed in
// place since the file was opened would crash it then.
bool headerHolds(int dirFd, const std::string& name) {
    const UniqueFd fd(
        openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    try {
        return fd.valid() && tools::checkOpenHistoryFile(fd, name).problem.empty();
    } catch (const tools::Failure&) {
        return false;
    }
}

}  // namespace

HistoryWriter::HistoryWriter(HistoryOptions options) : _options(std::move(options)) {
    if (_options.tiers.empty()) {
        _options.tiers = tools::parseHistoryTiers(tools::kDefaultHistoryTiers, "history tiers");
    }
    if (_options.rrdcachedSocket.empty()) {
        _daemon =
            std::make_unique<tools::RrdcachedDaemon>(_options.dir, _options.writeDelaySeconds);
        _socket = _daemon->socketPath();
    } else {
        _socket = _options.rrdcachedSocket;
    }
    _thread = std::thread([this] { run(); });
}

HistoryWriter::~HistoryWriter() {
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
    _connection.reset();
    // A daemon of our own that did not go as asked was killed, maybe just after it answered
    // the last batches and before its journal held them: one started anew replays the
    // journal, takes the recent batches again (refusing what it holds already) and writes
    // everything out as it stops.
    if (_daemon && !_daemon->stop() && !_recent.empty()) {
        _nextConnect = 0;
        if (!connect()) {
            report("history: the last updates may be lost: " + _gapReason);
        }
        _connection.reset();
        _daemon->stop();
    }
}

bool HistoryWriter::ensureDir() {
    if (_dirReady) {
        return true;
    }
    std::string problem;
    // Each missing folder of the path is made, for root only to write.
    openOwnFolder(_options.dir, 0755, false, problem);
    if (!problem.empty()) {
        if (!_dirFailing) {
            report("history: " + problem + "; the rounds go on without it");
        }
        _dirFailing = true;
        return false;
    }
    _dirFailing = false;
    _dirReady = true;
    return true;
}

void HistoryWriter::write(const RoundFigures& round) {
    Batch batch;
    batch.intervalSeconds = round.intervalSeconds;
    bool changed = false;
    for (const RuleFigures& figures : round.rules) {
        const RuleDescription& rule = *figures.rule;
        const double measuredAt = epochSeconds(figures.measurement.time);
        auto [last, added] = _handedOver.try_emplace(rule.name, 0.0);
        changed = changed || added;
        // A check that comes earlier than the last one handed over is a new one all the
        // same: the clock was set back, which the writer finds in the database.
        if (!figures.checked || measuredAt == last->second) {
            continue;  // not checked again since its last update
        }
        last->second = measuredAt;
        Update update;
        update.rule = rule.name;
        update.minCheck = rule.minCheck;
        update.measuredAt = measuredAt;
        update.value = figures.measurement.value;
        update.reached = figures.segmentState;
        batch.updates.push_back(std::move(update));
    }
    // Rules that left the rounds are forgotten; their files stay for the sweep.
    if (changed || _handedOver.size() != round.rules.size()) {
        auto current = std::make_shared<std::set<std::string>>();
        for (const RuleFigures& rule : round.rules) {
            current->insert(rule.rule->name);
        }
        for (auto it = _handedOver.begin(); it != _handedOver.end();) {
            it = current->count(it->first) != 0 ? std::next(it) : _handedOver.erase(it);
        }
        batch.current = std::move(current);
    }
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        // A writer that cannot keep up loses its oldest round, not the newest; a change of
        // the rules' set that it carried goes on with the next one.
        while (_queue.size() >= std::max<size_t>(1, _options.maxQueuedRounds)) {
            Batch& oldest = _queue.front();
            _figures.lostUpdates += oldest.updates.size();
            _figures.queuedUpdates -= oldest.updates.size();
            if (oldest.current && !batch.current && _queue.size() == 1) {
                batch.current = oldest.current;
            }
            _queue.pop_front();
        }
        _figures.queuedUpdates += batch.updates.size();
        _queue.push_back(std::move(batch));
    }
    _wake.notify_one();
}

bool HistoryWriter::drain(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _idle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [this] { return _queue.empty() && _figures.batchesInFlight == 0; });
}

HistoryWriterFigures HistoryWriter::figures() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _figures;
}

void HistoryWriter::run() {
    for (;;) {
        Batch batch;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_queue.empty()) {
                break;
            }
            batch = std::move(_queue.front());
            _queue.pop_front();
            _figures.queuedUpdates -= batch.updates.size();
            _figures.batchesInFlight = 1;
        }
        const double started = steadySeconds();
        send(batch);
        const double took = steadySeconds() - started;
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _figures.batchesInFlight = 0;
            _figures.lastBatchSeconds = took;
            _figures.busySeconds += took;
            ++_figures.batches;
            _figures.failingRules = _failing.size();
        }
        _idle.notify_all();
    }
    // A daemon killed after it acknowledged the last batches may not have journaled them:
    // before the writer goes, they are handed to one that answers.
    try {
        if (_connection) {
            _connection->expect("PING");
        }
    } catch (const std::exception&) {
        _connection.reset();
    }
    if (!_connection) {
        _nextConnect = 0;
        connect();
    }
    _idle.notify_all();
}

void HistoryWriter::lose(size_t updates, const std::string& why) {
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _figures.lostUpdates += updates;
    }
    _gapUpdates += updates;
    if (!_gapOpen) {
        report("history: " + why +
               "; the rounds go on, their updates are counted as lost until it answers");
        _gapOpen = true;
    }
}

bool HistoryWriter::connect() {
    if (_connection) {
        return true;
    }
    const double now = steadySeconds();
    if (now < _nextConnect) {
        return false;
    }
    // A daemon that does not answer is asked again a second later, not at every round.
    _nextConnect = now + 1;
    try {
        if (_daemon && !_daemon->running()) {
            _daemon->start(_options.rrdcachedTimeoutSeconds);
        }
        _connection =
            std::make_unique<tools::RrdcachedConnection>(_socket, _options.rrdcachedTimeoutSeconds);
        for (const auto& [lines, count] : _recent) {
            _connection->batch(lines, count);  // what it holds already it refuses
        }
    } catch (const std::exception& e) {
        _connection.reset();
        _gapReason = e.what();
        return false;
    }
    if (_gapOpen) {
        report("history: rrdcached at " + _socket + " answers again; " +
               std::to_string(_gapUpdates) + " updates were lost meanwhile");
        _gapOpen = false;
        _gapUpdates = 0;
    }
    return true;
}

void HistoryWriter::fail(const std::string& rule, const std::string& why) {
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        ++_figures.failedWrites;
    }
    if (_failing.insert(rule).second) {
        report("history of rule " + rule + ": " + why +
               "; the rounds go on without it until it can be written");
    }
}

void HistoryWriter::adoptCurrent(std::shared_ptr<const std::set<std::string>> current) {
    _current = std::move(current);
    for (auto it = _rules.begin(); it != _rules.end();) {
        it = _current->count(it->first) != 0 ? std::next(it) : _rules.erase(it);
    }
    for (auto it = _failing.begin(); it != _failing.end();) {
        it = _current->count(*it) != 0 ? std::next(it) : _failing.erase(it);
    }
}

void HistoryWriter::appendUpdate(const Update& update, double intervalSeconds, std::string& lines,
                                 std::vector<const Update*>& ofLine) {
    Rule& state = _rules[update.rule];
    const long baseStep = tools::historyBaseStep(update.minCheck, intervalSeconds);
    if (!state.layout || state.baseStep != baseStep) {
        state.layout = historyLayout(_options.tiers, baseStep);
        state.baseStep = baseStep;
    }
    const tools::HistoryLayout& layout = *state.layout;
    // A check well before the last update sent: the clock was set back, and rrdcached
    // would refuse every update until it caught up again.
    if (state.checked && update.measuredAt + static_cast<double>(tools::historyHeartbeat(layout)) <
                             state.lastUpdate) {
        state.checked = false;
    }
    try {
        prepare(update, layout, state);
    } catch (const tools::Failure& e) {
        state.checked = false;
        fail(update.rule, e.what());
        return;
    }
    // A measurement stands for the step before it. After a gap (the monitor stopped, the
    // rule was away), librrd would spread it over the whole gap: the gap is closed as
    // unknown first, one step before.
    if (update.measuredAt - state.lastUpdate >
        static_cast<double>(tools::historyHeartbeat(layout))) {
        tools::appendHistoryUpdateLine(lines, state.path,
                                       update.measuredAt - static_cast<double>(layout.baseStep),
                                       std::nullopt, std::nullopt);
        ofLine.push_back(&update);
    }
    tools::appendHistoryUpdateLine(lines, state.path, update.measuredAt, update.value,
                                   update.reached);
    ofLine.push_back(&update);
    state.lastUpdate = update.measuredAt;
}

void HistoryWriter::keepRecent(std::string lines, size_t count) {
    _recentBytes += lines.size();
    _recent.emplace_back(std::move(lines), count);
    while (_recent.size() > 1 && _recentBytes - _recent.front().first.size() >= kResendBytes) {
        _recentBytes -= _recent.front().first.size();
        _recent.pop_front();
    }
}

void HistoryWriter::send(Batch& batch) {
    if (batch.current) {
        adoptCurrent(std::move(batch.current));
    }
    if (!ensureDir()) {
        const std::lock_guard<std::mutex> lock(_mutex);
        _figures.failedWrites += batch.updates.size();
        return;
    }
    if (!connect()) {
        lose(batch.updates.size(), _gapReason);
        return;
    }
    std::string lines;
    lines.reserve(_lastBatchBytes + _lastBatchBytes / 8);
    std::vector<const Update*> ofLine;  // the update that each line of the batch is for
    ofLine.reserve(batch.updates.size());
    std::set<std::string> refused;  // rules that rrdcached refused an update of, a few
    try {
        for (const Update& update : batch.updates) {
            appendUpdate(update, batch.intervalSeconds, lines, ofLine);
        }
        const auto errors = _connection->batch(lines, ofLine.size());
        for (const auto& [number, message] : errors) {
            if (number == 0 || number > ofLine.size() || tools::isPastUpdateError(message)) {
                continue;
            }
            const std::string& rule = ofLine[number - 1]->rule;
            refused.insert(rule);
            _rules[rule].checked = false;
            fail(rule, message);
        }
    } catch (const tools::RrdcachedUnreachable& e) {
        _connection.reset();
        for (auto& [name, state] : _rules) {
            state.checked = false;  // asked again of the daemon that answers next
        }
        lose(batch.updates.size(), e.what());
        return;
    }
    // A rule whose update went through after failures is written again; a rule that could
    // not be prepared has no line in the batch.
    if (!_failing.empty()) {
        std::set<std::string_view> written;
        for (const Update* update : ofLine) {
            written.insert(update->rule);
        }
        for (auto it = _failing.begin(); it != _failing.end();) {
            if (written.count(*it) != 0 && refused.count(*it) == 0) {
                report("history of rule " + *it + ": written again");
                it = _failing.erase(it);
            } else {
                ++it;
            }
        }
    }
    _lastBatchBytes = lines.size();
    keepRecent(std::move(lines), ofLine.size());
    const double now = wallSeconds();
    if (now >= _nextSweep) {
        sweep(now);
        _nextSweep = now + _options.sweepSeconds;
    }
}

void HistoryWriter::prepare(const Update& update, const tools::HistoryLayout& layout, Rule& state) {
    if (state.checked && state.file.layout && *state.file.layout == layout) {
        return;
    }
    state.path = _options.dir + "/" + tools::historyFileName(update.rule);
    tools::HistoryFile file = tools::openHistoryFile(*_connection, state.path, true, &state.file);
    if (!file.problem.empty()) {
        setAside(state.path, update.rule, file.problem);
        file = tools::HistoryFile();
    }
    if (!file.missing() &&
        file.lastUpdate >
            update.measuredAt + static_cast<double>(tools::historyHeartbeat(*file.layout))) {
        file = setAsideFromTheFuture(state.path, update, file, layout);
    }
    if (file.missing() || *file.layout != layout) {
        if (!file.missing()) {
            report("history of rule " + update.rule + ": its database kept " +
                   tools::describeHistoryLayout(*file.layout) + "; it keeps " +
                   tools::describeHistoryLayout(layout) +
                   " now, with what it held carried over at the new steps");
        }
        // The first update comes just after the database's start.
        tools::createHistoryDatabase(*_connection, state.path, layout, update.measuredAt - 1,
                                     file.missing() ? std::string() : state.path);
        file = tools::openHistoryFile(*_connection, state.path, true);
        if (!file.layout) {
            throw tools::Failure("the new database " + state.path + " " +
                                 (file.problem.empty() ? "is gone" : file.problem));
        }
    }
    state.lastUpdate = file.lastUpdate;
    state.file = tools::HistoryFile();
    state.file.identity = file.identity;
    state.file.layout = file.layout;
    state.file.lastUpdate = file.lastUpdate;
    state.checked = true;
}

tools::HistoryFile HistoryWriter::setAsideFromTheFuture(const std::string& path,
                                                        const Update& update,
                                                        const tools::HistoryFile& file,
                                                        const tools::HistoryLayout& layout) {
    // rrdcached refuses every update that is not after the last one: a database written
    // while the clock ran ahead would take nothing until the clock caught up again, saying
    // nothing. It is kept aside as it is, and a new one carries over what it held up to
    // this check, so that the history goes on at once.
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        ++_figures.failedWrites;
    }
    const std::string aside = asideName(path);
    // What rrdcached holds goes into the file that is set aside; it then forgets the
    // file's last update, which lies ahead, so that it takes the new file's.
    _connection->expect("FLUSH " + path);
    if (rename(path.c_str(), aside.c_str()) != 0) {
        throw tools::Failure(
            path + " lies in the future and cannot be moved aside: " + zpe::errnoText(errno).text);
    }
    _connection->command("FORGET " + path);
    tools::createHistoryDatabase(*_connection, path, layout, update.measuredAt - 1, aside);
    report("history of rule " + update.rule + ": " + path + " was last updated " +
           tools::formatDuration(wholeAge(static_cast<long>(file.lastUpdate - update.measuredAt))) +
           " after this check (the clock was set back); moved aside to " + aside +
           ", a new database carries over what it held until now");
    tools::HistoryFile fresh = tools::openHistoryFile(*_connection, path, true);
    if (!fresh.layout) {
        throw tools::Failure("the new database " + path + " " +
                             (fresh.problem.empty() ? "is gone" : fresh.problem));
    }
    return fresh;
}

std::string HistoryWriter::asideName(const std::string& path) {
    return path + kAsideMark + std::to_string(static_cast<long long>(wallSeconds()));
}

void HistoryWriter::setAside(const std::string& path, const std::string& rule,
                             const std::string& problem) {
    const std::string aside = asideName(path);
    // rename() moves a symbolic link itself, never what it points to.
    if (rename(path.c_str(), aside.c_str()) != 0) {
        throw tools::Failure(path + " " + problem +
                             " and cannot be moved aside: " + zpe::errnoText(errno).text);
    }
    // What rrdcached still holds for the path was meant for the file set aside: written
    // into the new one, it would come before its start and take its later updates with it.
    _connection->command("FORGET " + path);
    report("history of rule " + rule + ": " + path + " " + problem + "; moved aside to " + aside +
           ", a new database is started");
}

void HistoryWriter::sweep(double now) {
    const Owned<DIR, closedir> dir(opendir(_options.dir.c_str()));
    if (!dir) {
        return;
    }
    // The current rules by their file names: a file changed under its rule since it was
    // checked is checked again before rrdcached is told of it once more.
    std::map<std::string, Rule*> current;
    for (auto& [name, state] : _rules) {
        current[tools::historyFileName(name)] = &state;
    }
    if (_current) {
        for (const std::string& name : *_current) {
            current.emplace(tools::historyFileName(name), nullptr);
        }
    }
    const int dirFd = dirfd(dir.get());
    // readdir is safe beside other threads on a stream of its own, as this one is.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The databases are created on this thread, and rrdcached has answered for each:
        // none is being created now.
        if (isCreationLeftOver(name)) {
            unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        if (!isHistoryFile(name)) {
            continue;
        }
        struct stat status {};
        const bool seen = fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        const auto rule = current.find(name);
        if (rule != current.end()) {
            const tools::HistoryFileIdentity identity{static_cast<unsigned long>(status.st_dev),
                                                      static_cast<unsigned long>(status.st_ino),
                                                      static_cast<long long>(status.st_size)};
            if (rule->second != nullptr &&
                (!seen || !S_ISREG(status.st_mode) || !(identity == rule->second->file.identity) ||
                 !headerHolds(dirFd, name))) {
                rule->second->checked = false;
            }
            continue;
        }
        if (!seen || S_ISDIR(status.st_mode)) {
            continue;
        }
        const double age = now - static_cast<double>(status.st_mtime);
        if (age > static_cast<double>(_options.keepDeletedSeconds)) {
            if (unlinkat(dirFd, name.c_str(), 0) == 0) {
                report("history: removed " + _options.dir + "/" + name + ", not written for " +
                       tools::formatDuration(wholeAge(static_cast<long>(age))) +
                       " (its rule is gone)");
            }
        }
    }
}

}  // namespace zpe::monitor
