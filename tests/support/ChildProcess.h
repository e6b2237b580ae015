#ifndef ZPE_TESTS_CHILD_PROCESS_H
#define ZPE_TESTS_CHILD_PROCESS_H

// A child process that a test starts and always ends: fork, run a body, and SIGKILL plus
// waitpid in the destructor, so that no test leaves a process behind, even when an
// assertion fails. The child tells the parent with ready() that it has done its setup, and
// can wait with waitForGo() until the parent says go().

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace zpe::test {

class ChildProcess {
  public:
    // What the body of a child can do.
    class Channel {
      public:
        void ready() const { writeByte(_readyFd); }
        void waitForGo() const { readByte(_goFd); }
        // For a program that the child executes: it signals ready by writing one byte.
        int readyDescriptor() const { return _readyFd; }

      private:
        friend class ChildProcess;
        int _readyFd = -1;
        int _goFd = -1;
    };

    // Runs `body(channel)` in a child, which then waits until it is killed.
    template <typename Body>
    explicit ChildProcess(Body&& body) {
        int ready[2];
        int go[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
            abort();
        }
        _pid = fork();
        if (_pid < 0) {
            abort();
        }
        if (_pid == 0) {
            close(ready[0]);
            close(go[1]);
            Channel channel;
            channel._readyFd = ready[1];
            channel._goFd = go[0];
            std::forward<Body>(body)(channel);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        close(go[0]);
        _readyFd = ready[0];
        _goFd = go[1];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        close(_readyFd);
        close(_goFd);
    }

    pid_t pid() const { return _pid; }
    // The CPU time that the child has used so far, all its threads together, in seconds.
    double cpuSeconds() const {
        clockid_t clock{};
        timespec used{};
        if (clock_getcpuclockid(_pid, &clock) != 0 || clock_gettime(clock, &used) != 0) {
            return 0;
        }
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    }
    // Blocks until the child has called ready().
    void waitReady() const { readByte(_readyFd); }
    void go() const { writeByte(_goFd); }

  private:
    static void writeByte(int fd) {
        const char byte = 'r';
        while (write(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    static void readByte(int fd) {
        char byte = 0;
        while (read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    pid_t _pid = -1;
    int _readyFd = -1;
    int _goFd = -1;
};

// Keeps the calling thread busy until the process is killed.
[[noreturn]] inline void spinForever() {
    volatile unsigned long counter = 0;
    for (;;) {
        counter = counter + 1;
    }
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_CHILD_PROCESS_H
