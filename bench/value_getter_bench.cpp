// GetValue round trips to the real resource-monitoring service over the local request
// channel: one connection, one request and one reply per call. Beside them, in the same
// run, their floor: the same exchange by a bare client, first with the service, then with
// a bare server that answers the same reply from a blocking loop. The first floor is what
// the service costs beyond the kernel; the getter's distance to it is what the client
// costs beyond the socket.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <zantoplatform/channel.h>

#include <zantoperfevent/ValueGetterSystem.h>
#include <zantoperfevent/ValueGetterVolume.h>

#include "support/ResourceMonitorDaemon.h"

namespace {

using namespace ZANTO_PERF_EVENT;

zpe::test::ResourceMonitorDaemon& daemon() {
    static zpe::test::ResourceMonitorDaemon d;
    return d;
}

void BM_SystemGetValue(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    ValueGetterSystem getter("", static_cast<ZANTOPERFEVENT_RESOURCE_TYPE>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
}
BENCHMARK(BM_SystemGetValue)->Arg(ZANTOPERFEVENT_RESOURCE_CPU)->Arg(ZANTOPERFEVENT_RESOURCE_MEMORY);

const std::string kRequestFrame = zpe::channel::encodeFrame(R"({"request":"curr"})");

int connectUnix(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readExactly(int fd, char* buf, size_t size) {
    for (size_t got = 0; got < size;) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// One exchange as a bare client makes it: connect, write the framed request, read the
// framed reply, close. Returns the reply's length, 0 on failure.
size_t bareExchange(const char* path, std::string& buffer) {
    const int fd = connectUnix(path);
    if (fd < 0) {
        return 0;
    }
    char header[zpe::channel::kHeaderSize];
    size_t length = 0;
    if (write(fd, kRequestFrame.data(), kRequestFrame.size()) ==
            static_cast<ssize_t>(kRequestFrame.size()) &&
        readExactly(fd, header, sizeof(header))) {
        length = zpe::channel::decodeFrameLength(header);
        buffer.resize(length);
        if (!readExactly(fd, buffer.data(), length)) {
            length = 0;
        }
    }
    close(fd);
    return length;
}

// A server that does nothing but answer: accept, read one framed request, write `reply`,
// wait for the client to close. Runs in a child process, as the service does.
class BareServer {
  public:
    BareServer(const char* path, std::string reply) : _path(path) {
        unlink(path);
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
        if (bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listening, 128) != 0) {
            close(listening);
            return;
        }
        const std::string frame = zpe::channel::encodeFrame(reply);
        _pid = fork();
        if (_pid == 0) {
            std::string request(kRequestFrame.size(), '\0');
            for (;;) {
                const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                char end;
                if (readExactly(fd, request.data(), request.size()) &&
                    write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
                    (void)!read(fd, &end, 1);
                }
                close(fd);
            }
        }
        close(listening);
    }
    ~BareServer() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        unlink(_path);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    bool running() const { return _pid > 0; }

  private:
    const char* _path;
    pid_t _pid = -1;
};

// The bare client with the real service: the floor of the getter's round trip.
void BM_BareClientWithService(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    std::string buffer;
    for (auto _ : state) {
        if (bareExchange(zpe::channel::kResourceMonitorSocket, buffer) == 0) {
            state.SkipWithError("no reply");
            return;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_BareClientWithService);

// The bare client with a bare server that answers the service's own reply text: the
// kernel's share of the exchange.
void BM_BareClientWithBareServer(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    std::string reply;
    if (bareExchange(zpe::channel::kResourceMonitorSocket, reply) == 0) {
        state.SkipWithError("no reply from the service to copy");
        return;
    }
    const char* path = "/tmp/zpe-bare-server.sock";
    const BareServer server(path, reply);
    if (!server.running()) {
        state.SkipWithError("the bare server did not start");
        return;
    }
    std::string buffer;
    for (auto _ : state) {
        if (bareExchange(path, buffer) == 0) {
            state.SkipWithError("no reply");
            return;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_BareClientWithBareServer);

// A volume mounted from the device of the machine's root file system.
void BM_VolumeGetValue(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the resource-monitoring service did not start");
        return;
    }
    std::ifstream mounts("/proc/1/mounts");
    std::string line, source, target;
    while (std::getline(mounts, line)) {
        std::istringstream(line) >> source >> target;
        if (target == "/") {
            break;
        }
    }
    mkdir("/volume1", 0755);
    if (mount(source.c_str(), "/volume1", "tmpfs", 0, "size=64k") != 0) {
        state.SkipWithError("cannot mount /volume1");
        return;
    }
    ValueGetterVolume getter("/volume1", ZANTOPERFEVENT_RESOURCE_CPU);
    for (auto _ : state) {
        benchmark::DoNotOptimize(getter.GetValue());
    }
    umount2("/volume1", MNT_DETACH);
}
BENCHMARK(BM_VolumeGetValue);

}  // namespace

BENCHMARK_MAIN();
