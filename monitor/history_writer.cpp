#include "history_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/clock.h>
#include <zantoutil/log.h>
#include <zantoutil/own_folder.h>
#include <zantoutil/owned.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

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

// How often the folder is looked through for the databases of deleted rules.
constexpr double kSweepSeconds = 60;
constexpr const char* kAsideMark = ".aside-";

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

// Whether `name` is the temporary file of a database whose creation was cut short: librrd
// writes NAME.rrdXXXXXX and renames it. The file names of databases hold no other dot.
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

}  // namespace

HistoryWriter::HistoryWriter(HistoryOptions options) : _options(std::move(options)) {
    if (_options.tiers.empty()) {
        _options.tiers = tools::parseHistoryTiers(tools::kDefaultHistoryTiers, "history tiers");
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
    const double now = wallSeconds();
    std::set<std::string> current;
    for (const RuleFigures& rule : round.rules) {
        current.insert(rule.rule->historyFileName);
    }
    const bool dirReady = ensureDir();
    for (const RuleFigures& figures : round.rules) {
        const RuleDescription& rule = *figures.rule;
        Rule& state = _rules[rule.historyFileName];
        const double measuredAt = epochSeconds(figures.measurement.time);
        // A check that comes earlier than the last one written is a new one all the same:
        // the clock was set back, which writeRule finds in the database.
        if (!figures.checked || measuredAt == state.lastWritten) {
            continue;  // not checked again since its last update
        }
        state.lastWritten = measuredAt;
        if (!dirReady) {
            ++_failedWrites;
            continue;
        }
        const tools::HistoryLayout layout = historyLayout(
            _options.tiers, tools::historyBaseStep(rule.minCheck, round.intervalSeconds));
        try {
            writeRule(figures, layout, state);
            if (_failing.erase(rule.name) != 0) {
                report("history of rule " + rule.name + ": written again");
            }
        } catch (const std::exception& e) {
            ++_failedWrites;
            if (_failing.insert(rule.name).second) {
                report("history of rule " + rule.name + ": " + e.what() +
                       "; the rounds go on without it until it can be written");
            }
        }
    }
    // Rules that left the rounds are forgotten here; their files stay for the sweep.
    for (auto it = _rules.begin(); it != _rules.end();) {
        it = current.count(it->first) != 0 ? std::next(it) : _rules.erase(it);
    }
    if (dirReady && now >= _nextSweep) {
        removeDeleted(current, now);
        _nextSweep = now + kSweepSeconds;
    }
}

void HistoryWriter::writeRule(const RuleFigures& figures, const tools::HistoryLayout& layout,
                              Rule& state) {
    const RuleDescription& rule = *figures.rule;
    const double measuredAt = epochSeconds(figures.measurement.time);
    const std::string path = _options.dir + "/" + rule.historyFileName;
    tools::HistoryFile file = tools::openHistoryFile(path, true, &state.file);
    if (!file.problem.empty()) {
        setAside(path, rule.name, file.problem);
        file = tools::HistoryFile();
    }
    if (!file.missing() &&
        file.lastUpdate > measuredAt + static_cast<double>(tools::historyHeartbeat(*file.layout))) {
        file = setAsideFromTheFuture(path, figures, std::move(file), layout);
    }
    if (file.missing() || *file.layout != layout) {
        if (!file.missing()) {
            report("history of rule " + rule.name + ": its database kept " +
                   tools::describeHistoryLayout(*file.layout) + "; it keeps " +
                   tools::describeHistoryLayout(layout) +
                   " now, with what it held carried over at the new steps");
        }
        // The first update comes just after the database's start.
        tools::createHistoryDatabase(path, layout, measuredAt - 1,
                                     file.missing() ? nullptr : &file.fd);
        file = tools::openHistoryFile(path, true);
        if (!file.layout) {
            throw tools::Failure("the new database " + path + " " +
                                 (file.problem.empty() ? "is gone" : file.problem));
        }
    }
    const std::optional<bool>& reached = figures.segmentState;
    // A measurement stands for the step before it. After a gap (the monitor stopped, the
    // rule was away), librrd would spread it over the whole gap and then drop it as too
    // old: the gap is closed as unknown first, one step before.
    if (measuredAt - file.lastUpdate > static_cast<double>(tools::historyHeartbeat(*file.layout))) {
        tools::updateHistoryDatabase(file.fd,
                                     measuredAt - static_cast<double>(file.layout->baseStep),
                                     std::nullopt, std::nullopt);
    }
    tools::updateHistoryDatabase(file.fd, measuredAt, figures.measurement.value, reached);
    // The update changed no size; the next round knows the file by its identity.
    state.file = tools::HistoryFile();
    state.file.identity = file.identity;
    state.file.layout = file.layout;
    state.file.lastUpdate = measuredAt;
}

tools::HistoryFile HistoryWriter::setAsideFromTheFuture(const std::string& path,
                                                        const RuleFigures& figures,
                                                        tools::HistoryFile file,
                                                        const tools::HistoryLayout& layout) {
    const std::string& name = figures.rule->name;
    const double measuredAt = epochSeconds(figures.measurement.time);
    // librrd drops every update that is not after the last one: a database written while
    // the clock ran ahead would take nothing until the clock caught up again, saying
    // nothing. It is kept aside as it is, and a new one carries over what it held up to
    // this check, so that the history goes on at once.
    ++_failedWrites;
    const std::string aside = asideName(path);
    if (rename(path.c_str(), aside.c_str()) != 0) {
        throw tools::Failure(
            path + " lies in the future and cannot be moved aside: " + zpe::errnoText(errno).text);
    }
    tools::createHistoryDatabase(path, layout, measuredAt - 1, &file.fd);
    report("history of rule " + name + ": " + path + " was last updated " +
           tools::formatDuration(wholeAge(static_cast<long>(file.lastUpdate - measuredAt))) +
           " after this check (the clock was set back); moved aside to " + aside +
           ", a new database carries over what it held until now");
    tools::HistoryFile fresh = tools::openHistoryFile(path, true);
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
    report("history of rule " + rule + ": " + path + " " + problem + "; moved aside to " + aside +
           ", a new database is started");
}

void HistoryWriter::removeDeleted(const std::set<std::string>& current, double now) {
    const Owned<DIR, closedir> dir(opendir(_options.dir.c_str()));
    if (!dir) {
        return;
    }
    const int dirFd = dirfd(dir.get());
    // readdir is safe beside other threads on a stream of its own, as this one is.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The monitor creates its databases on this thread: none is being created now.
        if (isCreationLeftOver(name)) {
            unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        if (!isHistoryFile(name) || current.count(name) != 0) {
            continue;
        }
        struct stat status {};
        if (fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(status.st_mode)) {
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
