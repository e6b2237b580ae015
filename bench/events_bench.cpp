// Events and their delivery.
//
// - The cost of an event: finding it in a round of 64 rules, writing its line, and putting
//   it durably in an outbox, beside the floor of a durable entry (write, fsync, rename and
//   the folder's fsync of the same bytes by hand).
// - The cost of a round with nothing to send, with deliveries configured, beside a round
//   without any.
// - From the mark to the receiver's notification: the direct path (the monitor posts to an
//   Alertmanager) beside Prometheus's path (Prometheus scrapes the monitor, evaluates the
//   exported rules and posts to an Alertmanager of its own), in the same run, with the
//   real servers on loopback. Each Alertmanager waits 1 s before it sends a new group.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zantoutil/json.h>

#include "delivery.h"
#include "event_journal.h"
#include "events.h"
#include "monitor/AlertServers.h"
#include "objects.h"
#include "outbox.h"

namespace {

using zpe::monitor::Event;
using zpe::monitor::EventDetector;
using zpe::monitor::RoundFigures;
using zpe::monitor::RuleFigures;

constexpr int kRules = 64;
constexpr const char* kOutboxes = "/var/lib/zanto/zantoperfevent/outbox";

RoundFigures roundOf(int rules) {
    RoundFigures report;
    report.endedAt = std::chrono::system_clock::now();
    report.resourceMonitorAnswered = true;
    for (int i = 0; i < rules; ++i) {
        ZANTOPERFEVENT_CONF_SETTING record{};
        std::snprintf(record.name, sizeof(record.name), "4__8_%d", i);
        record.type = 4;
        record.resource = 8;
        record.level = i % 3;
        record.threshold = 90;
        record.max_retry = 1;
        RuleFigures rule;
        rule.rule = zpe::monitor::describeRule(record, "appl1", nullptr);
        rule.checked = true;
        rule.measurement.value = 42.0;
        rule.state = false;
        rule.startMark = false;
        report.rules.push_back(std::move(rule));
    }
    return report;
}

// A round in which one rule flips, so that each round has one event.
void BM_EventDetectOne(benchmark::State& state) {
    EventDetector detector("appl1");
    RoundFigures report = roundOf(kRules);
    bool reached = false;
    for (auto _ : state) {
        reached = !reached;
        report.rules[0].state = reached;
        benchmark::DoNotOptimize(detector.detect(report));
    }
}
BENCHMARK(BM_EventDetectOne);

Event sampleEvent() {
    EventDetector detector("appl1");
    RoundFigures report = roundOf(1);
    detector.detect(report);
    report.rules[0].state = true;
    return detector.detect(report).front();
}

void BM_EventLine(benchmark::State& state) {
    std::FILE* devNull = std::fopen("/dev/null", "w");
    zpe::monitor::EventWriter writer(devNull, false, {});
    const Event event = sampleEvent();
    for (auto _ : state) {
        writer.write(event);
    }
    std::fclose(devNull);
}
BENCHMARK(BM_EventLine);

// A round of N events into the outbox: one write and one sync, whatever N.
void BM_EventOutboxPush(benchmark::State& state) {
    zpe::test::runProgram("/bin/rm", {"-rf", kOutboxes});
    zpe::monitor::Outbox outbox(std::string(kOutboxes) + "/bench");
    const std::vector<Json::Value> round(static_cast<size_t>(state.range(0)),
                                         zpe::monitor::eventToJson(sampleEvent()));
    for (auto _ : state) {
        outbox.push(round);
        state.PauseTiming();
        for (const auto& entry : outbox.front(round.size())) {
            outbox.remove(entry.id);
        }
        outbox.settle();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(state.range(0)) + " events");
}
BENCHMARK(BM_EventOutboxPush)->Arg(1)->Arg(10)->UseRealTime();

// The floor of a durable round: the same bytes appended to an open file and synced.
void BM_FloorAppendSync(benchmark::State& state) {
    const std::string dir = std::string(kOutboxes) + "/floor";
    zpe::test::runProgram("/bin/mkdir", {"-p", dir});
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) {
        text += "1 " + zpe::toString(zpe::monitor::eventToJson(sampleEvent())) + "\n";
    }
    const int fd =
        open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
        fdatasync(fd);
    }
    close(fd);
    state.SetLabel(std::to_string(state.range(0)) + " events");
}
BENCHMARK(BM_FloorAppendSync)->Arg(1)->Arg(10)->UseRealTime();

// The peer: the way an outbox of one file per event writes a round, each entry written to
// a temporary file, synced, renamed into place and the folder synced.
void BM_FilePerEventWrite(benchmark::State& state) {
    const std::string dir = std::string(kOutboxes) + "/floor";
    zpe::test::runProgram("/bin/mkdir", {"-p", dir});
    const std::string text = zpe::toString(zpe::monitor::eventToJson(sampleEvent())) + "\n";
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i) {
            const std::string temporary = dir + "/.entry";
            const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
            fsync(fd);
            close(fd);
            rename(temporary.c_str(), (dir + "/entry.json").c_str());
            const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            fsync(folder);
            close(folder);
        }
    }
    state.SetLabel(std::to_string(state.range(0)) + " events");
}
BENCHMARK(BM_FilePerEventWrite)->Arg(1)->Arg(10)->UseRealTime();

// A round's event work with nothing to send: 0 deliveries, then an Alertmanager, then an
// Alertmanager and a program (on a port and a path that nothing answers; nothing is sent).
void BM_RoundNothingToSend(benchmark::State& state) {
    zpe::test::runProgram("/bin/rm", {"-rf", kOutboxes});
    std::vector<std::unique_ptr<zpe::monitor::Delivery>> deliveries;
    if (state.range(0) >= 1) {
        deliveries.push_back(std::make_unique<zpe::monitor::Delivery>(
            std::make_unique<zpe::monitor::AlertmanagerReceiver>("http://127.0.0.1:9", 30.0),
            std::string(kOutboxes) + "/am", zpe::monitor::OutboxLimits{}));
    }
    if (state.range(0) >= 2) {
        deliveries.push_back(std::make_unique<zpe::monitor::Delivery>(
            std::make_unique<zpe::monitor::ExecReceiver>("/bin/true"),
            std::string(kOutboxes) + "/exec", zpe::monitor::OutboxLimits{}));
    }
    EventDetector detector("appl1");
    const RoundFigures report = roundOf(kRules);
    for (auto _ : state) {
        const std::vector<Event> events = detector.detect(report);
        if (!deliveries.empty()) {
            const std::vector<Event> standing = detector.standing(report);
            for (const auto& delivery : deliveries) {
                delivery->offer(events, standing);
            }
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetLabel(std::to_string(state.range(0)) + " deliveries");
}
BENCHMARK(BM_RoundNothingToSend)->Arg(0)->Arg(1)->Arg(2);

// From the mark to the notification, by both paths at once.
void BM_MarkToNotification(benchmark::State& state) {
    using namespace zpe::test;
    for (const char* server : {Alertmanager::kBinary, "/usr/bin/prometheus"}) {
        if (access(server, X_OK) != 0) {
            state.SkipWithError((std::string(server) + " is missing (tools/deps.sh)").c_str());
            return;
        }
    }
    const std::string work = "/tmp/events-bench";
    runProgram("/bin/rm", {"-rf", work, "/var/lib/zanto/zantoperfevent"});
    runProgram("/bin/mkdir", {"-p", work, "/usr/zanto/etc"});
    unlink("/usr/zanto/etc/zantoperfevent.conf");
    const std::string rule = "4__8_0";
    runTool({"rules", "add", "--type", "internal", "--resource", "root", "--threshold", "100",
             "--max-retry", "1", "--min-check", "0"});
    writeFile(work + "/rules.yml", runTool({"rules", "export", "--format", "prometheus"}).out);
    const Recorder directHook;
    const Recorder fleetHook;
    const Alertmanager direct(work + "/am-direct", directHook.url(), freeLoopbackPort());
    const Alertmanager fleet(work + "/am-fleet", fleetHook.url(), freeLoopbackPort());
    MonitorProcess monitor({"--listen", "127.0.0.1:0", "--interval", "0.5", "--appliance", "appl1",
                            "--alertmanager", direct.url()});
    const int promPort = freeLoopbackPort();
    writeFile(
        work + "/prometheus.yml",
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:" +
            std::to_string(fleet.port()) + "']\nrule_files:\n  - " + work +
            "/rules.yml\nscrape_configs:\n  - job_name: zantoperfevent\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
            std::to_string(monitor.port()) + "']\n");
    const ServerProcess prometheus(
        {"/usr/bin/prometheus", "--config.file=" + work + "/prometheus.yml",
         "--storage.tsdb.path=" + work + "/data",
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
        work + "/prometheus.log");
    const Prometheus query(promPort);
    if (monitor.port() <= 0 || !waitFor([&] { return direct.ready() && fleet.ready(); }, 30) ||
        !waitFor([&] { return query.targetsUp(1); }, 30)) {
        state.SkipWithError("the servers did not start");
        return;
    }
    auto firstFiring = [&](const Recorder& hook, size_t after) {
        const std::vector<Recorder::Request> requests = hook.requests();
        for (size_t i = after; i < requests.size(); ++i) {
            if (requests[i].body["status"].asString() == "firing") {
                return requests[i].time;
            }
        }
        return 0.0;
    };
    auto markTime = [&] {
        double time = 0;
        const Json::Value document = getJson(monitor.port(), "/api/v1/events");
        for (const Json::Value& event : document["events"]) {
            if (event["event"].asString() == "reached") {
                time = event["time_seconds"].asDouble();
            }
        }
        return time;
    };
    double directTotal = 0;
    double fleetTotal = 0;
    double directWorst = 0;
    double fleetWorst = 0;
    for (auto _ : state) {
        const size_t directSeen = directHook.requests().size();
        const size_t fleetSeen = fleetHook.requests().size();
        const double before = markTime();
        runTool({"rules", "set", rule, "--threshold", "0"});
        double marked = 0;
        double directAt = 0;
        double fleetAt = 0;
        const bool came = waitFor(
            [&] {
                marked = markTime();
                directAt = firstFiring(directHook, directSeen);
                fleetAt = firstFiring(fleetHook, fleetSeen);
                return marked > before && directAt > 0 && fleetAt > 0;
            },
            30);
        if (!came) {
            state.SkipWithError("no notification within 30 s");
            return;
        }
        state.SetIterationTime(directAt - marked);
        directTotal += directAt - marked;
        fleetTotal += fleetAt - marked;
        directWorst = std::max(directWorst, directAt - marked);
        fleetWorst = std::max(fleetWorst, fleetAt - marked);
        // Cleared and resolved on both paths before the next mark.
        runTool({"rules", "set", rule, "--threshold", "100"});
        waitFor(
            [&] {
                return directHook.requests().back().body["status"].asString() == "resolved" &&
                       fleetHook.requests().back().body["status"].asString() == "resolved";
            },
            30);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_s"] = directTotal / n;
    state.counters["prometheus_s"] = fleetTotal / n;
    state.counters["direct_max_s"] = directWorst;
    state.counters["prometheus_max_s"] = fleetWorst;
}
BENCHMARK(BM_MarkToNotification)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
