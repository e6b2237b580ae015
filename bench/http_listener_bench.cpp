// Serving /metrics for 1,000 rules from the monitor's listener: a scrape's latency and the
// CPU that the listener spends on it, beside their floor (a scrape of /-/healthy, which
// costs the connection and the request but no body) and their peer (reading the same
// bytes from a file, as a scraper of the text file would). Rendering the exposition, done
// once per round rather than per scrape, is measured on its own.
//
// server_cpu_us is the process's CPU time per scrape less the benchmark thread's own
// (the client's): the listener thread's share.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "exposition.h"
#include "history_ring.h"
#include "http_listener.h"
#include "round_figures.h"
#include "support/RuleModel.h"

namespace {

constexpr int kRules = 1000;

zpe::monitor::RoundFigures thousandRules() {
    zpe::monitor::RoundFigures round;
    round.startedAt = 1700000000;
    round.durationSeconds = 3.1;
    round.serviceAnswered = true;
    for (int i = 0; i < kRules; ++i) {
        zpe::monitor::RuleFigures rule;
        // Services: the cpu, memory and disk I/O of 334 services, at 2 levels.
        zpe::test::changeRule(rule, [&](zpe::monitor::RuleDescription& r) {
            r.type = 3;
            r.object = "service-" + std::to_string(i / 3);
            r.resource = i % 3 == 0 ? 0 : (i % 3 == 1 ? 4 : 5);
            r.level = i % 2;
            r.name =
                "3_" + r.object + "_" + std::to_string(r.resource) + "_" + std::to_string(r.level);
            r.threshold = 80;
        });
        rule.checked = true;
        if (i % 10 != 0) {
            rule.measurement.value = 12.5 + i;
        } else {
            rule.measurement.reason.cause = zpe::tools::NoValueCause::ServiceDown;
        }
        rule.run = i % 4;
        round.rules.push_back(rule);
    }
    return round;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int portOf(const zpe::monitor::HttpListener& listener) {
    const std::string& url = listener.url();
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// One HTTP/1.0 exchange on a fresh connection, as Prometheus's scrapes of a target that
// closes are; the number of bytes received.
size_t scrape(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            total += static_cast<size_t>(n);
        }
    }
    close(fd);
    return total;
}

void scrapeBenchmark(benchmark::State& state, const char* path) {
    zpe::monitor::HistoryRing history;
    const zpe::monitor::EventLog events;
    zpe::monitor::HttpListener listener("127.0.0.1:0", history, events);
    auto round = std::make_shared<const zpe::monitor::RoundFigures>(thousandRules());
    auto published = std::make_shared<zpe::monitor::Published>(round);
    published->metrics();  // rendered before the scrapes, as after a round with a text file
    listener.publish(published);
    const int port = portOf(listener);
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    size_t bytes = 0;
    const double processStart = cpuSeconds(RUSAGE_SELF);
    const double clientStart = cpuSeconds(RUSAGE_THREAD);
    for (auto _ : state) {
        bytes = scrape(port, request);
        if (bytes == 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
    const double server =
        (cpuSeconds(RUSAGE_SELF) - processStart) - (cpuSeconds(RUSAGE_THREAD) - clientStart);
    state.counters["server_cpu_us"] = benchmark::Counter(
        server * 1e6 / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ScrapeHealthy(benchmark::State& state) {
    scrapeBenchmark(state, "/-/healthy");
}
BENCHMARK(BM_ScrapeHealthy)->UseRealTime();

void BM_ScrapeMetrics1000Rules(benchmark::State& state) {
    scrapeBenchmark(state, "/metrics");
}
BENCHMARK(BM_ScrapeMetrics1000Rules)->UseRealTime();

void BM_ReadExpositionFile1000Rules(benchmark::State& state) {
    const std::string text = zpe::monitor::renderExposition(thousandRules());
    const char* path = "/tmp/http_listener_bench.prom";
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the file");
        return;
    }
    close(out);
    std::string buf(text.size() + 1, '\0');
    size_t bytes = 0;
    for (auto _ : state) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        bytes = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
            bytes += static_cast<size_t>(n);
        }
        close(fd);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    unlink(path);
}
BENCHMARK(BM_ReadExpositionFile1000Rules)->UseRealTime();

// Once per round, on the monitor's thread.
void BM_RenderExposition1000Rules(benchmark::State& state) {
    const zpe::monitor::RoundFigures round = thousandRules();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zpe::monitor::renderExposition(round));
    }
}
BENCHMARK(BM_RenderExposition1000Rules);

}  // namespace

BENCHMARK_MAIN();
