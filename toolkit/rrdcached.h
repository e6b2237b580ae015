#ifndef ZPE_TOOLS_RRDCACHED_H
#define ZPE_TOOLS_RRDCACHED_H

// rrdcached, which keeps the rules' history databases: a client of its line protocol over
// its Unix socket, and a daemon of its own for a monitor or a reader that is given none.
//
// The protocol: a command is one line; the answer is a status line "N text", where a
// negative N is an error and a positive N counts the lines that follow. BATCH takes many
// commands at once and answers only with their errors, numbered from 1.

#include <sys/types.h>
#include <zantoutil/unique_fd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zpe::tools {

// The packaged daemon's socket, which the packaged monitor is given (--rrdcached).
inline constexpr const char* kRrdcachedSocket = "/run/zanto/rrdcached/rrdcached.sock";
inline constexpr const char* kRrdcachedProgram = "/usr/bin/rrdcached";

// rrdcached did not answer: the connection failed, was closed or timed out. The
// connection is of no further use.
class RrdcachedUnreachable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RrdcachedReply {
    long status = 0;
    std::string message;             // the status line's text
    std::vector<std::string> lines;  // the lines that followed it
};

// One connection. Every wait for the daemon is bounded by the timeout given: a daemon that
// hangs fails the call, which never blocks for longer. Not safe beside other threads; each
// user holds a connection of its own.
class RrdcachedConnection {
  public:
    // Connects; throws RrdcachedUnreachable naming the socket when nothing answers there.
    RrdcachedConnection(const std::string& socketPath, double timeoutSeconds);

    // Sends `line` (without its line feed) and reads the whole answer. Throws
    // RrdcachedUnreachable when the connection fails or times out; an error status is
    // returned, not thrown.
    RrdcachedReply command(const std::string& line);
    // As command(), but an error status is thrown as Failure with the daemon's text.
    RrdcachedReply expect(const std::string& line);

    // Sends the lines in `commands` (each ending in a line feed, `count` of them) as one
    // BATCH and returns the errors: the number of the command that failed, from 1, and
    // the daemon's text. Throws RrdcachedUnreachable when the connection fails or times out.
    std::vector<std::pair<size_t, std::string>> batch(const std::string& commands, size_t count);

    const std::string& socketPath() const { return _socketPath; }

  private:
    void send(const std::string& text);
    std::string readLine();

    std::string _socketPath;
    int _timeoutMs;
    UniqueFd _fd;
    std::string _buffer;  // what was read beyond the last line taken
};

// Whether a daemon answers PING at `socketPath` within the timeout.
bool rrdcachedAnswers(const std::string& socketPath, double timeoutSeconds);

// Where a daemon of our own keeps its socket, its pid file and its journal: a private
// folder (mode 0700) beside the history folder, "<history>.rrdcached".
struct RrdcachedPlace {
    std::string folder;
    std::string socket;
    std::string pidFile;
    std::string journal;
};
RrdcachedPlace ownRrdcachedPlace(const std::string& historyDir);
// The same names in the private folder `folder`.
RrdcachedPlace rrdcachedPlaceIn(const std::string& folder);

// A daemon of our own, a child of this process: rrdcached on the socket of its private
// folder, confined to the history folder (-b, -B), with its journal beside it (-j), so
// that a SIGKILL of the daemon loses nothing that the journal holds and the next start
// replays it. It writes the files `writeDelaySeconds` after their first update (-w,
// spread over as much again, -z). A stop writes the journal out and leaves it to the next
// start; with `writeOutOnStop` (-F, for a reader's daemon of a moment) it writes the
// files instead and removes the journal. The writer's daemon does not: with -F every
// start after a SIGKILL would write all the files at once, and a SIGKILL during those
// writes could leave a file whose header is ahead of its rows. The child gets SIGTERM
// when the thread that started it ends, so that a monitor killed with SIGKILL still
// leaves its daemon to write the journal out and go.
class RrdcachedDaemon {
  public:
    RrdcachedDaemon(std::string historyDir, long writeDelaySeconds, bool writeOutOnStop = false);
    // A daemon kept in `place` instead of beside the history folder: a reader's who may
    // read the files but not keep anything beside them.
    RrdcachedDaemon(std::string historyDir, RrdcachedPlace place, long writeDelaySeconds,
                    bool writeOutOnStop);
    ~RrdcachedDaemon();
    RrdcachedDaemon(const RrdcachedDaemon&) = delete;
    RrdcachedDaemon& operator=(const RrdcachedDaemon&) = delete;

    // Starts the daemon unless it runs, and waits up to `timeoutSeconds` for it to answer.
    // Throws Failure with what it said on standard error when it does not.
    void start(double timeoutSeconds);
    // Whether the child still runs (it is reaped when it has ended).
    bool running();
    // Stops it with SIGTERM and waits for it to write its files out. Whether it went as
    // asked: false when it had ended already, or ended by another signal (a SIGKILL, which
    // can take the last of its journal with it). Nothing to stop counts as true.
    bool stop();

    const std::string& socketPath() const { return _place.socket; }
    pid_t pid() const { return _pid; }

  private:
    std::string _historyDir;
    long _writeDelaySeconds;
    bool _writeOutOnStop;
    RrdcachedPlace _place;
    pid_t _pid = -1;
    bool _endedUnasked = false;  // it ended since it was started, and not by stop()
};

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_RRDCACHED_H
