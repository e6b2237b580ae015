#ifndef ZPE_MONITOR_HISTORY_WRITER_H
#define ZPE_MONITOR_HISTORY_WRITER_H

// The monitor's history on disk: after each round, one update of the database of every
// rule that was checked in it (history_database.h), all of a round's updates in one BATCH
// to rrdcached. The round only hands its updates over: a thread of the writer's own
// prepares the databases and talks to rrdcached, so that a round never waits for a disk
// or for rrdcached.
//
// A rule's database is created at its first check; a rule checked at another interval,
// or kept in other tiers, gets its database laid out anew with what it held carried over,
// and the monitor says so on standard error. A file that is not a database of ours is
// moved aside and a new one is started; so is one last updated after the check being
// written (the clock was set back), the new one carrying over what the old one held until
// then, counted as a failed write. A file's header is checked before rrdcached is told of
// it, and again at every look through the folder, so that rrdcached's librrd never writes
// a corrupt file. A database that cannot be written is reported once per rule until it
// can be again and counted, and the rounds go on. The database of
// a rule that is gone is kept for `keepDeletedSeconds` after its last update, then
// removed, so that a rule added again within that time resumes its history.
//
// rrdcached is the one given (--rrdcached), or a daemon of the writer's own, a child that
// it starts again when it ends (rrdcached.h). While rrdcached does not answer, or is too
// slow to keep up, the rounds go on: the updates that cannot be handed over are counted
// as lost, the gap is reported once, and the history resumes when it answers again.
//
// Only the monitor writes, under its instance lock: two monitors never write the same
// databases.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "history_database.h"
#include "history_tiers.h"
#include "round_figures.h"
#include "rrdcached.h"

namespace zpe::monitor {

struct HistoryOptions {
    std::string dir = tools::kHistoryDir;
    std::vector<tools::HistoryTier> tiers;  // empty: the default tiers
    long keepDeletedSeconds = 7L * 86400;
    // rrdcached's socket (--rrdcached); empty: a daemon of the writer's own.
    std::string rrdcachedSocket;
    // How long the writer's own daemon keeps updates before it writes them.
    long writeDelaySeconds = 300;
    // How long rrdcached may take to answer before it is taken for hung.
    double rrdcachedTimeoutSeconds = 10;
    // Rounds waiting for the writer's thread beyond which the oldest is dropped.
    size_t maxQueuedRounds = 4;
    // How often the folder is looked through: for the databases of deleted rules, and for
    // files changed under their rules since they were checked.
    double sweepSeconds = 60;
};

// What the writer has done, for the exposition.
struct HistoryWriterFigures {
    std::uint64_t failedWrites = 0;     // updates that rrdcached refused, and rules not written
    size_t failingRules = 0;            // rules whose last update failed
    std::uint64_t lostUpdates = 0;      // updates never handed over: rrdcached down or too slow
    std::uint64_t queuedUpdates = 0;    // updates waiting for the writer's thread
    std::uint64_t batchesInFlight = 0;  // 1 while a round's batch is being sent
    double lastBatchSeconds = 0;        // the writer's time on the last round's batch
    double busySeconds = 0;             // its time on all of them
    std::uint64_t batches = 0;          // batches sent
};

class HistoryWriter {
  public:
    explicit HistoryWriter(HistoryOptions options);
    // Sends what is queued, unless rrdcached does not answer, and stops the thread and the
    // daemon of its own.
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Hands the round's checks to the writer's thread and returns. Never throws.
    void write(const RoundFigures& round);

    // Waits up to `timeoutSeconds` until every round handed over has been sent or dropped;
    // whether it was.
    bool drain(double timeoutSeconds);

    HistoryWriterFigures figures() const;
    std::uint64_t failedWrites() const { return figures().failedWrites; }
    size_t failingRules() const { return figures().failingRules; }

    // Where the history is read from: rrdcached's socket.
    const std::string& rrdcachedSocket() const { return _socket; }

  private:
    struct Update {
        std::string rule;
        int minCheck = 0;
        double measuredAt = 0;
        std::optional<double> value;
        std::optional<bool> reached;
    };
    struct Batch {
        double intervalSeconds = 0;
        std::vector<Update> updates;
        // Every rule of the round, when the set changed since the last batch.
        std::shared_ptr<const std::set<std::string>> current;
    };
    struct Rule {
        tools::HistoryFile file;  // as last checked; its descriptor is closed at once
        std::string path;
        bool checked = false;  // checked in this run, and not doubted since
        double lastUpdate = 0;
        // The layout that the rule's check interval and the tiers ask for, worked out
        // again only when the interval changes.
        std::optional<tools::HistoryLayout> layout;
        long baseStep = 0;
    };

    void run();
    void send(Batch& batch);
    void adoptCurrent(std::shared_ptr<const std::set<std::string>> current);
    // Adds the update's lines (and the one that closes a gap before it) for the batch; none
    // when its database could not be prepared, which is reported.
    void appendUpdate(const Update& update, double intervalSeconds, std::string& lines,
                      std::vector<const Update*>& ofLine);
    void keepRecent(std::string lines, size_t count);
    bool connect();
    void lose(size_t updates, const std::string& why);
    void prepare(const Update& update, const tools::HistoryLayout& layout, Rule& state);
    void setAside(const std::string& path, const std::string& rule, const std::string& problem);
    tools::HistoryFile setAsideFromTheFuture(const std::string& path, const Update& update,
                                             const tools::HistoryFile& file,
                                             const tools::HistoryLayout& layout);
    static std::string asideName(const std::string& path);
    bool ensureDir();
    void sweep(double now);
    void fail(const std::string& rule, const std::string& why);

    HistoryOptions _options;
    std::string _socket;

    // The round's thread's own: the last measurement handed over, by rule.
    std::unordered_map<std::string, double> _handedOver;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Batch> _queue;
    bool _stopping = false;
    HistoryWriterFigures _figures;

    // The writer's thread's own.
    std::unique_ptr<tools::RrdcachedDaemon> _daemon;
    std::unique_ptr<tools::RrdcachedConnection> _connection;
    double _nextConnect = 0;
    bool _gapOpen = false;
    std::string _gapReason;
    std::uint64_t _gapUpdates = 0;
    // The last batches sent, sent again after a new connection: rrdcached's journal goes
    // through a buffer, so the last updates that it acknowledged may not have reached the
    // journal when it was killed. Updates that it holds already are refused as past ones.
    // They are kept until enough updates followed them to push them out of that buffer.
    std::deque<std::pair<std::string, size_t>> _recent;
    size_t _recentBytes = 0;
    size_t _lastBatchBytes = 0;  // the size of the last batch, that the next one reserves
    std::map<std::string, Rule> _rules;
    std::shared_ptr<const std::set<std::string>> _current;
    std::set<std::string> _failing;
    bool _dirReady = false;
    bool _dirFailing = false;
    double _nextSweep = 0;

    std::thread _thread;  // last: it starts once the rest is made
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_HISTORY_WRITER_H
