/*
 * Talks to rrdcached over its Unix socket and runs a daemon of its own as a child process. A
 * RrdcachedConnection sends text lines on a non-blocking socket and reads the replies through one
 * buffer, with poll() bounding each wait; replies must be read completely and in order, or the
 * next command would take the leftovers for its own. RrdcachedDaemon prepares the private folders,
 * forks rrdcached and probes it with PING until it answers. Its process id and the note that the
 * child ended unasked are shared by running(), start() and stop().
 */
#include "rrdcached.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zantoutil/log.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "errors.h"

namespace zpe::tools {

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is not an answer of rrdcached's: its longest are the paths it
// names and a FETCH row.
constexpr size_t kMaxLine = size_t{64} * 1024;

// Never negative, because poll() takes a negative timeout as waiting without end; 0 makes it look
// once and return.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Makes `path` a folder of ours that only we may enter, or throws.
void makePrivateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Failure("cannot make " + path + ": " + zpe::errnoText(errno).text);
    }
    struct stat status {};
    // lstat() looks at the path itself, so a symbolic link to a folder is refused by the check
    // below.
    if (lstat(path.c_str(), &status) != 0) {
        throw Failure("cannot read " + path + ": " + zpe::errnoText(errno).text);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        throw Failure(path + " is not a folder of user " + std::to_string(geteuid()));
    }
    // Changes the mode only if group or others have a right: 0755 & 077 leaves 055 and needs it,
    // 0700 leaves 0.
    if ((status.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        throw Failure("cannot make " + path + " private: " + zpe::errnoText(errno).text);
    }
}

// Gives empty text when the file cannot be opened or read, so that the caller's own error is still
// the one reported. No further block is read once 4096 bytes are held.
std::string readSmallFile(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while (fd.valid() && text.size() < 4096 && (n = read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

// The timeout is at least one millisecond: 0 becomes 1 ms, 2.5 becomes 2500 ms. It applies to each
// send and to each line read, not to a whole exchange.
RrdcachedConnection::RrdcachedConnection(const std::string& socketPath, double timeoutSeconds)
    : _socketPath(socketPath),
      _timeoutMs(static_cast<int>(std::lround(std::max(0.001, timeoutSeconds) * 1000))) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its final null byte too, so one that exactly fills sun_path is
    // already too long.
    if (socketPath.size() >= sizeof address.sun_path) {
        throw RrdcachedUnreachable("rrdcached's socket " + socketPath + " has too long a path");
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    _fd = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!_fd.valid()) {
        throw RrdcachedUnreachable(std::string("cannot make a socket: ") +
                                   zpe::errnoText(errno).text);
    }
    // A Unix socket connects at once or fails; EAGAIN is a full backlog.
    if (connect(_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw RrdcachedUnreachable("rrdcached does not answer at " + socketPath + ": " +
                                   zpe::errnoText(errno).text);
    }
}

void RrdcachedConnection::send(const std::string& text) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(_timeoutMs);
    size_t sent = 0;
    while (sent < text.size()) {
        // A send may take only part of the text, so `sent` marks where the next one goes on.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        const ssize_t n = ::send(_fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw RrdcachedUnreachable("cannot write to rrdcached at " + _socketPath + ": " +
                                       zpe::errnoText(errno).text);
        }
        pollfd ready{_fd.get(), POLLOUT, 0};
        // Only 0 means that the time is up. When a signal interrupts poll(), the loop tries again
        // with what is left until the deadline.
        if (poll(&ready, 1, remainingMs(deadline)) == 0) {
            throw RrdcachedUnreachable("rrdcached at " + _socketPath + " took no more for " +
                                       std::to_string(_timeoutMs) + " ms");
        }
    }
}

std::string RrdcachedConnection::readLine() {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(_timeoutMs);
    for (;;) {
        // One recv() may bring several lines. What follows the first line end stays in _buffer for
        // the next call, which may then return without touching the socket.
        const size_t end = _buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return line;
        }
        if (_buffer.size() > kMaxLine) {
            throw RrdcachedUnreachable("rrdcached at " + _socketPath + " answered a line too long");
        }
        char chunk[16384];
        const ssize_t n = recv(_fd.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            _buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            throw RrdcachedUnreachable("rrdcached at " + _socketPath + " closed the connection");
        }
        if (errno != EAGAIN && errno != EINTR) {
            throw RrdcachedUnreachable("cannot read from rrdcached at " + _socketPath + ": " +
                                       zpe::errnoText(errno).text);
        }
        pollfd ready{_fd.get(), POLLIN, 0};
        if (poll(&ready, 1, remainingMs(deadline)) == 0) {
            throw RrdcachedUnreachable("rrdcached at " + _socketPath + " did not answer within " +
                                       std::to_string(_timeoutMs) + " ms");
        }
    }
}

// The status doubles as the count of lines to come: "2 Two rows" gives status 2, message "Two
// rows" and two more reads. A negative status is an error with no lines after it. `line` must hold
// no line break, since that would start a second command whose reply nobody reads here.
RrdcachedReply RrdcachedConnection::command(const std::string& line) {
    send(line + "\n");
    RrdcachedReply reply;
    const std::string status = readLine();
    char* end = nullptr;
    reply.status = std::strtol(status.c_str(), &end, 10);
    if (end == status.c_str()) {
        throw RrdcachedUnreachable("rrdcached at " + _socketPath + " answered '" + status + "'");
    }
    while (*end == ' ') {
        ++end;
    }
    reply.message = end;
    for (long i = 0; i < reply.status; ++i) {
        reply.lines.push_back(readLine());
    }
    return reply;
}

// Separates two failures: a negative answer becomes a Failure with the daemon's message, while a
// broken connection leaves command() as RrdcachedUnreachable.
RrdcachedReply RrdcachedConnection::expect(const std::string& line) {
    RrdcachedReply reply = command(line);
    if (reply.status < 0) {
        throw Failure(reply.message);
    }
    return reply;
}

// Returns a number and a message for each command that failed; an empty result means that none
// did. Each command in `commands` must end with a line break, because the closing "." has to stand
// on its own line. `count` serves only to skip an empty batch.
std::vector<std::pair<size_t, std::string>> RrdcachedConnection::batch(const std::string& commands,
                                                                       size_t count) {
    std::vector<std::pair<size_t, std::string>> errors;
    if (count == 0) {
        return errors;
    }
    // The commands follow the BATCH line at once: rrdcached reads them as they come, and
    // its "go ahead" and the errors wait in the socket until they are read.
    send("BATCH\n" + commands + ".\n");
    const std::string goAhead = readLine();
    if (std::strtol(goAhead.c_str(), nullptr, 10) != 0) {
        throw RrdcachedUnreachable("rrdcached at " + _socketPath + " refused a batch: " + goAhead);
    }
    const std::string summary = readLine();
    // The summary starts with the number of error lines that follow: after "1 errors", a line "3
    // No such file" gives the pair 3 and "No such file".
    const long failed = std::strtol(summary.c_str(), nullptr, 10);
    for (long i = 0; i < failed; ++i) {
        const std::string line = readLine();
        char* end = nullptr;
        const unsigned long number = std::strtoul(line.c_str(), &end, 10);
        while (*end == ' ') {
            ++end;
        }
        errors.emplace_back(number, end);
    }
    return errors;
}

// Opens a connection for this one question, so the probe cannot mix with replies that another
// connection awaits.
bool rrdcachedAnswers(const std::string& socketPath, double timeoutSeconds) {
    try {
        RrdcachedConnection connection(socketPath, timeoutSeconds);
        return connection.command("PING").status == 0;
    } catch (const RrdcachedUnreachable&) {
        return false;
    }
}

RrdcachedPlace ownRrdcachedPlace(const std::string& historyDir) {
    // The folder stands beside the history: "/data/history" gives "/data/history.rrdcached". With
    // a slash at the end of historyDir it would lie inside instead.
    return rrdcachedPlaceIn(historyDir + ".rrdcached");
}

RrdcachedPlace rrdcachedPlaceIn(const std::string& folder) {
    RrdcachedPlace place;
    place.folder = folder;
    place.socket = place.folder + "/socket";
    place.pidFile = place.folder + "/pid";
    place.journal = place.folder + "/journal";
    return place;
}

// Only records the settings; start() launches the daemon. _place is computed from _historyDir,
// which must therefore be declared before it in the class.
RrdcachedDaemon::RrdcachedDaemon(std::string historyDir, long writeDelaySeconds,
                                 bool writeOutOnStop)
    : _historyDir(std::move(historyDir)),
      _writeDelaySeconds(writeDelaySeconds),
      _writeOutOnStop(writeOutOnStop),
      _place(ownRrdcachedPlace(_historyDir)) {}

RrdcachedDaemon::RrdcachedDaemon(std::string historyDir, RrdcachedPlace place,
                                 long writeDelaySeconds, bool writeOutOnStop)
    : _historyDir(std::move(historyDir)),
      _writeDelaySeconds(writeDelaySeconds),
      _writeOutOnStop(writeOutOnStop),
      _place(std::move(place)) {}

RrdcachedDaemon::~RrdcachedDaemon() {
    stop();
}

// Also collects a child that has ended. Its id is then forgotten, since the system may give it to
// another process that stop() must not signal, and _endedUnasked keeps the event for stop() to
// report.
bool RrdcachedDaemon::running() {
    if (_pid <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == 0) {
        return true;
    }
    _pid = -1;
    _endedUnasked = true;
    return false;
}

void RrdcachedDaemon::start(double timeoutSeconds) {
    if (running()) {
        return;
    }
    makePrivateFolder(_place.folder);
    makePrivateFolder(_place.journal);
    const std::string errors = _place.folder + "/stderr";
    const std::string delay = std::to_string(_writeDelaySeconds);
    // "-g" keeps rrdcached in the foreground, so the forked child stays the daemon itself and
    // waitpid() and kill() reach it. The "-f" interval is twice the write delay but at least an
    // hour: a delay of 300 gives 3600, one of 7200 gives 14400.
    std::vector<std::string> arguments = {kRrdcachedProgram,
                                          "-g",
                                          "-l",
                                          "unix:" + _place.socket,
                                          "-m",
                                          "0600",
                                          "-p",
                                          _place.pidFile,
                                          "-b",
                                          _historyDir,
                                          "-B",
                                          "-j",
                                          _place.journal,
                                          "-w",
                                          delay,
                                          "-z",
                                          delay,
                                          "-f",
                                          std::to_string(std::max(3600L, 2 * _writeDelaySeconds))};
    // Without "-F", a daemon with a journal may stop with updates not yet in the data files; they
    // stay in the journal for the next start to replay.
    if (_writeOutOnStop) {
        arguments.emplace_back("-F");
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers lead into `arguments`, which must not change from here until execv().
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork: after it, in a process with
    // threads, it calls only what is safe there.
    const UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd errorFile(
        open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    // With all signals blocked across the fork, no handler of the parent's can run in the child
    // before the child has reset them.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Linux sends this signal when the thread that forked ends, not just the process, so
        // start() belongs on a thread that outlives the daemon. A parent that died before this
        // call would send nothing, hence the check of the parent's id.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);  // the parent is gone already
        }
        // Ignored signals stay ignored across execv(), so the daemon would inherit them from the
        // parent.
        for (int sig = 1; sig < NSIG; ++sig) {
            signal(sig, SIG_DFL);
        }
        // In a session of its own, the daemon does not get the Ctrl-C typed at the parent's
        // terminal.
        setsid();
        dup2(devNull.get(), STDIN_FILENO);
        dup2(errorFile.valid() ? errorFile.get() : devNull.get(), STDOUT_FILENO);
        dup2(errorFile.valid() ? errorFile.get() : devNull.get(), STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The mask survives execv() as well; were it left full, the SIGTERM from stop() would
        // never be delivered.
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        // Unlike exit(), this runs no exit handlers and flushes no buffers copied from the parent.
        _exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) {
        throw Failure(std::string("cannot start rrdcached: ") + zpe::errnoText(forkError).text);
    }
    _pid = child;
    // It answers once it has replayed its journal and listens.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    // A probe may itself wait up to a second for a reply, so start() can last somewhat longer than
    // its timeout. A child that has ended, as after a failed execv(), is noticed by running()
    // without waiting for the deadline.
    while (!rrdcachedAnswers(_place.socket, 1.0)) {
        if (!running() || Clock::now() > deadline) {
            // Stopping first lets the child finish its messages before they are read, and clears
            // _endedUnasked, so that a later stop() does not report this failure again.
            stop();
            const std::string said = readSmallFile(errors);
            throw Failure("rrdcached did not start on " + _place.socket +
                          (said.empty() ? std::string() : ": " + said));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// False means that the daemon ended unasked or was killed by a signal other than SIGTERM. An
// unasked end is reported once: the next call returns true, as it does when nothing was started.
bool RrdcachedDaemon::stop() {
    if (!running()) {
        return !std::exchange(_endedUnasked, false);
    }
    kill(_pid, SIGTERM);
    int status = 0;
    // Waits without a time limit until the daemon has ended, so the destructor can block here too.
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
    _endedUnasked = false;
    return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace zpe::tools
