#ifndef ZPE_MONITOR_DELIVERY_H
#define ZPE_MONITOR_DELIVERY_H

// The deliveries of the monitor's events, each with its outbox (outbox.h) and a thread of
// its own, so that a slow or absent receiver never holds up a round:
//
// - `--alertmanager URL` (repeatable) posts each reached and cleared rule to the
//   Alertmanager's API v2 (POST URL/api/v2/alerts) as Prometheus does: a reached rule
//   with its startsAt and an endsAt a few intervals ahead, sent again while it stays
//   reached; a cleared one with endsAt set to the time it cleared. An answer of 400 or 422
//   judges the alerts themselves and is final; any other (408, 429, 5xx, a proxy's 404)
//   may change, and the alerts are sent again.
// - `--notify-exec PROGRAM` runs PROGRAM, with no shell, for every event: the event in
//   its environment (ZPE_EVENT, ZPE_RULE, ...) and as JSON on its standard input, with no
//   descriptor of the monitor's but those three. A run is killed after 10 s; at most 4 run
//   at once, started in the events' order (so they may end in another), and the next 4
//   start when those have ended. A run ends with every process that it started, a
//   daemonised one included: a keeper process, the subreaper of the run, ends them.
//   What the program writes on standard error is logged, its first 4 KiB quoted.
//
// A delivery that fails is logged on standard error (what a peer said quoted, bounded and
// with its control bytes escaped) and tried again, from the oldest entry, after a pause
// that doubles from 1 s up to 60 s (DeliveryPauses).

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "outbox.h"

namespace zpe::monitor {

// The pauses of the deliveries, part of the monitor's configuration.
struct DeliveryPauses {
    // After a failed delivery, doubling from the first to the longest.
    double firstRetrySeconds = 1.0;
    double longestRetrySeconds = 60.0;
    // A standing alert is sent again every interval, but never more often than this.
    double minResendSeconds = 30.0;
    // A --notify-exec run that takes longer is killed.
    double execTimeoutSeconds = 10.0;
};

// What a delivery hands one batch of entries to.
class Receiver {
  public:
    virtual ~Receiver() = default;
    // "alertmanager http://...", "notify-exec /usr/bin/x": for messages and the outbox's name.
    virtual std::string name() const = 0;
    // How many entries one call takes at most.
    virtual size_t batch() const = 0;
    // Delivers `entries` (each an event in eventToJson's form); returns, for each, whether
    // it is done with (delivered, or refused for good, which is logged). `ret_error`
    // says why the others failed.
    virtual std::vector<bool> deliver(const std::vector<Json::Value>& entries,
                                      std::string& ret_error) = 0;
    // Whether this receiver wants events of this type at all.
    virtual bool wants(EventType type) const = 0;
    // Called when the outbox is empty, at most once per round: a receiver that repeats a
    // standing state (the Alertmanager's firing alerts) does so here. Failures wait for
    // the next call.
    virtual void idle(const std::vector<Event>& /*standing*/) {}
};

// Alertmanager's API v2, through the monitor's HTTP client (http_client.h).
class AlertmanagerReceiver : public Receiver {
  public:
    // `url`: the Alertmanager's base ("http://host:9093") or its alerts path.
    // `resendSeconds`: how often a standing alert is sent again; endsAt lies four times
    // that ahead. Throws UsageError for a URL that is not http or https.
    AlertmanagerReceiver(const std::string& url, double resendSeconds);
    std::string name() const override { return "alertmanager " + _url; }
    size_t batch() const override { return 64; }
    std::vector<bool> deliver(const std::vector<Json::Value>& entries,
                              std::string& ret_error) override;
    bool wants(EventType type) const override {
        return type == EventType::Reached || type == EventType::Cleared;
    }
    void idle(const std::vector<Event>& standing) override;

    // The alert that Alertmanager gets for an event: labels, annotations, startsAt, endsAt.
    Json::Value alertOf(const Event& event, std::chrono::system_clock::time_point now) const;

  private:
    // POSTs the alerts; true on a 2xx answer. An answer that can never succeed (400, 422)
    // sets `ret_refused`.
    bool post(const Json::Value& alerts, bool& ret_refused, std::string& ret_error);

    std::string _url;
    double _resendSeconds;
    std::chrono::steady_clock::time_point _lastResend{};
};

// --notify-exec PROGRAM.
class ExecReceiver : public Receiver {
  public:
    static constexpr int kMaxRunning = 4;
    // What a run's standard error is quoted of.
    static constexpr size_t kQuotedOutputBytes = 4096;

    // Throws UsageError unless `program` is an absolute path to an executable file.
    explicit ExecReceiver(std::string program,
                          double timeoutSeconds = DeliveryPauses{}.execTimeoutSeconds);
    std::string name() const override { return "notify-exec " + _program; }
    size_t batch() const override { return kMaxRunning; }
    std::vector<bool> deliver(const std::vector<Json::Value>& entries,
                              std::string& ret_error) override;
    bool wants(EventType /*type*/) const override { return true; }

    // The environment of a run: ZPE_EVENT, ZPE_TIME, ZPE_APPLIANCE, ZPE_RULE, ZPE_KIND,
    // ZPE_OBJECT, ZPE_RESOURCE, ZPE_LEVEL, ZPE_VALUE, ZPE_THRESHOLD, ZPE_CROSSED_THRESHOLD,
    // ZPE_UNIT, ZPE_SEVERITY, ZPE_REASON, ZPE_REASON_TEXT, ZPE_DESCRIPTION, ZPE_DISPLAY_NAME,
    // ZPE_MESSAGE, ZPE_DETAILS, ZPE_RUNBOOK_URL, ZPE_GENERATOR_URL, and PATH.
    static std::vector<std::string> environmentOf(const Json::Value& event);

  private:
    std::string _program;
    double _timeoutSeconds;
};

// One receiver with its outbox and its thread.
class Delivery {
  public:
    Delivery(std::unique_ptr<Receiver> receiver, const std::string& outboxDir, OutboxLimits limits,
             DeliveryPauses pauses = {});
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Queues the events that the receiver wants, with one write of the outbox; the standing
    // ones (the rules reached now) are handed to the receiver's idle(). Never blocks on the
    // receiver. Returns whether the events are on disk (Outbox::push).
    bool offer(const std::vector<Event>& events, const std::vector<Event>& standing);
    // Waits up to `seconds` for the outbox to empty; true when it did.
    bool drain(double seconds);

    const Outbox& outbox() const { return _outbox; }
    const Receiver& receiver() const { return *_receiver; }

  private:
    void run();

    std::unique_ptr<Receiver> _receiver;
    Outbox _outbox;
    DeliveryPauses _pauses;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    bool _roundPending = false;
    std::vector<Event> _standing;
    std::thread _thread;
};

// The folder of a receiver's outbox under `root`: its name made safe, and a hash that
// tells two URLs apart.
std::string outboxDirFor(const std::string& root, const std::string& receiverName);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_DELIVERY_H
