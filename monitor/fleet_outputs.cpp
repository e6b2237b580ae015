/*
 * Hands each finished round to the ways out that the options ask for. The constructor checks the
 * options and creates the history writer before the listener, which is given the writer's socket.
 * publish() then keeps a fixed order of history on disk, duration, text file, in-memory ring and
 * listener, because the exposition shows figures that the first steps fill in and the last step
 * moves the round away.
 */
#include "fleet_outputs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zantoutil/log.h>
#include <zantoutil/unique_fd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "atomic_file.h"
#include "errors.h"
#include "exposition.h"
#include "http_listener.h"
#include "identity.h"
#include "no_value.h"
#include "output.h"
#include "round_outputs.h"

namespace zpe::monitor {

bool resourceMonitorAnswers() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed, so copying at most one byte less than sun_path holds leaves the path
    // terminated.
    std::strncpy(addr.sun_path, tools::kResourceMonitorSocket, sizeof(addr.sun_path) - 1);
    const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.get() >= 0 &&
           connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

FleetOutputs::FleetOutputs(const FleetOptions& options)
    : _appliance(options.appliance.value_or(hostName())) {
    // An option set to an empty string does not fall back to the host name, as value_or only asks
    // whether it is set.
    if (_appliance.empty()) {
        throw tools::UsageError("--appliance: the name is empty");
    }
    if (const std::optional<std::string>& dir = options.textfileDir) {
        struct stat st {};
        if (stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw tools::Failure("--textfile-dir: " + *dir + " is not a directory");
        }
        _textfileDir = *dir;
    }
    if (options.history) {
        _historyWriter = std::make_unique<HistoryWriter>(*options.history);
    }
    if (const std::optional<std::string>& address = options.listen) {
        // The writer must exist by now, as its socket is passed on; without a history both folder
        // and socket are empty strings.
        _listener = std::make_unique<HttpListener>(
            *address, _history, _events, options.history ? options.history->dir : std::string(),
            _historyWriter ? _historyWriter->rrdcachedSocket() : std::string());
        std::fprintf(stderr, "zantoperfevent monitor: serving %s\n", _listener->url().c_str());
        // Best effort: without the file, `zantoperfevent events` is told the URL.
        try {
            const std::string file = kListenerUrlFile;
            // Splits at the last slash, into /run/zanto and zantoperfevent-monitor.url. The result
            // of mkdir is ignored, since it also fails when the folder already exists.
            const std::string dir = file.substr(0, file.rfind('/'));
            mkdir(dir.c_str(), 0755);
            tools::writeFileAtomically(dir, file.substr(dir.size() + 1), _listener->url() + "\n");
        } catch (const tools::Failure&) {
        }
    }
}

// The members are destroyed after this body in reverse order of declaration, so the listener goes
// before the history writer, event log and ring it was built with; keep _listener declared last.
FleetOutputs::~FleetOutputs() {
    if (_listener) {
        unlink(kListenerUrlFile);
    }
}

void FleetOutputs::recordEvents(const std::vector<Event>& events) {
    if (!events.empty()) {
        _events.add(events);
    }
}

void FleetOutputs::publish(RoundFigures round, std::chrono::steady_clock::time_point started) {
    using Seconds = std::chrono::duration<double>;
    if (_historyWriter) {
        const auto writeStarted = std::chrono::steady_clock::now();
        _historyWriter->write(round);
        // The round's own time in handing the history over; the writer's thread gives its
        // backlog and its own time beside it.
        round.historyWriteSeconds =
            Seconds(std::chrono::steady_clock::now() - writeStarted).count();
        const HistoryWriterFigures writer = _historyWriter->figures();
        round.historyWriteFailures = writer.failedWrites;
        round.historyFailingRules = writer.failingRules;
        round.historyLostUpdates = writer.lostUpdates;
        round.historyQueuedUpdates = writer.queuedUpdates;
        round.historyBatchesInFlight = writer.batchesInFlight;
        round.historyLastBatchSeconds = writer.lastBatchSeconds;
        round.historyBatchSeconds = writer.busySeconds;
        round.historyBatches = writer.batches;
    }
    round.durationSeconds = Seconds(std::chrono::steady_clock::now() - started).count();
    // The text file takes the exposition after every round; the listener renders what it
    // serves when a client first asks for it.
    std::optional<std::string> exposition;
    if (_textfileDir) {
        exposition = renderExposition(round);
        try {
            tools::writeFileAtomically(*_textfileDir, kTextfileName, *exposition);
            _textfileFailing = false;
        } catch (const tools::Failure& e) {
            // Reports only the first failure of a row: if rounds 1 to 3 fail, round 4 works and
            // round 5 fails, rounds 1 and 5 print a message.
            if (!_textfileFailing) {
                std::fprintf(stderr, "zantoperfevent monitor: %s\n", e.what());
            }
            _textfileFailing = true;
        }
    }
    if (_listener) {
        // The ring must take the round before the move below empties it, and before clients can
        // see the round as published.
        _history.record(round);
        auto published = std::make_shared<Published>(
            std::make_shared<const RoundFigures>(std::move(round)), std::move(exposition));
        _listener->publish(std::move(published));
    }
}

}  // namespace zpe::monitor
