#ifndef ZPE_TESTS_RULE_REACHED_SHM_TEST_SUPPORT_H
#define ZPE_TESTS_RULE_REACHED_SHM_TEST_SUPPORT_H

// Helpers of the rule-reached tests: child processes (the segment's record is per process,
// so the cases between processes fork), and a look at the segment under key 6690 from
// outside the library.

#include <zantoperfevent/rule_reached.h>

#include <fcntl.h>
#include <grp.h>
#include <json/json.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace zpe::test {

constexpr key_t kShmKey = 6690;
constexpr const char* kLockPath = "/tmp/zantoperfevent_shm_access.lock";
constexpr uid_t kNobody = 65534;

// Starts `body` in a forked child, which exits with body's result and never returns into
// the test framework.
inline pid_t startChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            status = 98;
        }
        _exit(status);
    }
    return pid;
}

// The child's exit status, or 128 + the signal that ended it; -1 when there is no child.
inline int waitChild(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int runInChild(const std::function<int()>& body) {
    return waitChild(startChild(body));
}

// Counts the checks that failed inside a child, for its exit status.
class Checks {
  public:
    void operator()(bool ok) {
        if (!ok) {
            ++_failed;
        }
    }
    int result() const { return std::min(_failed, 100); }

  private:
    int _failed = 0;
};

// Makes the calling (child) process the unprivileged user 65534.
inline bool becomeNobody() {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// What holds the key, as another program would see it.
struct SegmentView {
    int shmid = -1;  // -1: no segment holds the key
    size_t size = 0;
    std::string bytes;  // every byte of the segment
    // The text up to the first NUL (all bytes when there is none).
    std::string text() const { return bytes.substr(0, bytes.find('\0')); }
};

inline SegmentView viewSegment() {
    SegmentView view;
    const int shmid = shmget(kShmKey, 0, 0);
    struct shmid_ds status {};
    if (shmid < 0 || shmctl(shmid, IPC_STAT, &status) != 0) {
        return view;
    }
    void* data = shmat(shmid, nullptr, SHM_RDONLY);
    if (reinterpret_cast<intptr_t>(data) == -1) {
        return view;
    }
    view.shmid = shmid;
    view.size = status.shm_segsz;
    view.bytes.assign(static_cast<const char*>(data), status.shm_segsz);
    shmdt(data);
    return view;
}

// The segment's status without attaching it (an attach would change what it records).
inline bool statSegment(struct shmid_ds& ret_status) {
    const int shmid = shmget(kShmKey, 0, 0);
    return shmid >= 0 && shmctl(shmid, IPC_STAT, &ret_status) == 0;
}

// Destroys whatever segment holds the key.
inline void removeSegment() {
    const int shmid = shmget(kShmKey, 0, 0);
    if (shmid >= 0) {
        shmctl(shmid, IPC_RMID, nullptr);
    }
}

// Replaces whatever holds the key by a new segment of `size` bytes and `mode`, starting
// with `bytes`. Returns its identifier, or -1.
inline int makeSegment(size_t size, int mode, const std::string& bytes) {
    removeSegment();
    const int shmid = shmget(kShmKey, size, IPC_CREAT | IPC_EXCL | mode);
    if (shmid < 0) {
        return -1;
    }
    void* data = shmat(shmid, nullptr, 0);
    if (reinterpret_cast<intptr_t>(data) == -1) {
        return -1;
    }
    std::memcpy(data, bytes.data(), std::min(bytes.size(), size));
    shmdt(data);
    return shmid;
}

inline int update(std::string key, bool reached) {
    return ZANTOPerfEventRuleReachedUpdate(key.data(), reached);
}

inline bool query(const std::string& key) {
    return ZANTOPerfEventIsRuleReached(key.c_str());
}

// The object in the segment, or null when the segment holds no JSON object.
inline Json::Value documentInSegment() {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(viewSegment().text(), root) || !root.isObject()) {
        return Json::Value();
    }
    return root;
}

inline Json::Value documentOf(const std::vector<std::string>& keys) {
    Json::Value root(Json::objectValue);
    for (const std::string& key : keys) {
        root[key] = true;
    }
    return root;
}

// The library's lines only (the stand-ins may log under their own names), with the line
// numbers, addresses and descriptor numbers, which change from run to run, replaced.
inline std::vector<std::string> ruleReachedLines(const std::vector<std::string>& lines) {
    static const std::regex kPointer("0x[0-9a-f]+");
    static const std::regex kDescriptor("ZTLIBCFileUnlockByFile\\([0-9]+\\)");
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("rule_reached_ctrl:N ", 0) == 0) {
            out.push_back(std::regex_replace(std::regex_replace(line, kPointer, "PTR"), kDescriptor,
                                             "ZTLIBCFileUnlockByFile(FD)"));
        }
    }
    return out;
}

// Sets kernel.shmmax of this test's own IPC namespace, and puts the old value back when
// the guard goes.
class ShmmaxGuard {
  public:
    explicit ShmmaxGuard(unsigned long long value) {
        std::ifstream in(kPath);
        in >> _saved;
        write(value);
    }
    ~ShmmaxGuard() { write(_saved); }
    ShmmaxGuard(const ShmmaxGuard&) = delete;
    ShmmaxGuard& operator=(const ShmmaxGuard&) = delete;

  private:
    static constexpr const char* kPath = "/proc/sys/kernel/shmmax";
    static void write(unsigned long long value) {
        std::ofstream out(kPath);
        out << value << '\n';
    }
    unsigned long long _saved = 0;
};

// A one-way signal between processes: the parent waits until a child reports that it is
// ready, or a child waits until the parent lets it go.
class Pipe {
  public:
    Pipe() {
        if (pipe2(_fds, O_CLOEXEC) != 0) {
            _fds[0] = _fds[1] = -1;
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool signal() {
        const char byte = 1;
        return ::write(_fds[1], &byte, 1) == 1;
    }
    // Waits for a signal; false when the other side closed its end without one.
    bool wait() {
        char byte = 0;
        ssize_t n;
        do {
            n = ::read(_fds[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }
    int readFd() const { return _fds[0]; }
    void closeRead() { closeFd(_fds[0]); }
    void closeWrite() { closeFd(_fds[1]); }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int _fds[2];
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_RULE_REACHED_SHM_TEST_SUPPORT_H
