#include "watcher.h"

#include <zantoutil/clock.h>

#include <zantoperfevent/rule_reached.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "no_value.h"
#include "segment.h"
#include "service_names.h"

namespace zpe::monitor {

namespace {

// Service measurements mostly sleep, so many run at once; this bounds the threads.
constexpr size_t kMaxWorkers = 64;
// How long a missing value with a standing cause is taken for still missing without asking
// its getter, at most: one line of the library's log per cause and hour.
constexpr double kStandingCauseSeconds = 3600;

// The causes of a missing value that stand until something outside changes: the iSCSI
// statistics file appears, or the mount table changes.
bool isStandingCause(tools::NoValueCause cause) {
    return cause == tools::NoValueCause::NoIscsiStatistics ||
           cause == tools::NoValueCause::NoBlockDevice;
}

// Every this many rounds each mark is written again, changed or not, so that a mark that
// another process cleared or reset comes back. In between, a mark is written when the
// rule's state changes (or its last write failed).
constexpr unsigned kRoundsBetweenFullMarks = 60;

bool samePolicy(const RuleDescription& a, const ZANTOPERFEVENT_CONF_SETTING& b) {
    return a.threshold == b.threshold && a.maxRetry == std::max(b.max_retry, 1) &&
           a.minCheck == b.min_check;
}

bool needsResourceMonitor(const tools::KindInfo* kind) {
    return kind != nullptr && tools::asksResourceMonitor(*kind);
}

}  // namespace

struct RuleWatcher::Watched {
    explicit Watched(std::shared_ptr<const RuleDescription> described)
        : rule(std::move(described)), policy(rule->threshold, rule->maxRetry, rule->minCheck) {}

    // Starts the policy in the state that the rule's mark holds, so that a monitor started
    // anew neither drops nor repeats a mark. False when the state cannot be read now.
    bool seed() {
        bool reached = false;
        if (ZANTOPerfEventRuleReachedQuery(rule->name.c_str(), &reached) != 0) {
            return false;
        }
        policy = RulePolicy(rule->threshold, rule->maxRetry, rule->minCheck, reached);
        seeded = true;
        segmentState = reached;
        startMark = reached;
        return true;
    }

    std::shared_ptr<const RuleDescription> rule;
    RulePolicy policy;
    // Whether the policy starts from the rule's mark: false while the rule-reached state
    // could not be read, during which the rule is measured but not checked.
    bool seeded = false;
    bool startMark = false;  // the mark that seeded the policy
    bool measured = false;
    tools::Measurement measurement;
    bool markPending = false;  // the policy's state is still to be written
    // What the segment holds for the rule, as this monitor last read or wrote it.
    std::optional<bool> segmentState;
};

// One measurement of one resource of one object in a round, shared by every rule on it
// (the levels of a resource, say).
struct RuleWatcher::Probe {
    const tools::KindInfo* kind = nullptr;
    int type = 0;
    std::string object;
    int resource = 0;
    tools::Measurement result;

    void measure(tools::ServiceWatch& service) {
        if (kind == nullptr) {
            result = tools::Measurement{};
            result.reason = {tools::NoValueCause::NotMeasured,
                             "unknown type " + std::to_string(type)};
            result.time = std::chrono::system_clock::now();
        } else {
            result = tools::measureValue(*kind, object, resource, &service);
        }
    }
    // A service's cpu and disk-io pause for 3 seconds: those run on worker threads, beside
    // each other and beside the rest.
    bool pauses() const { return kind != nullptr && kind->kind == tools::ObjectKind::Service; }
};

RuleWatcher::RuleWatcher(std::string appliance, EventTexts texts)
    : _appliance(std::move(appliance)), _texts(std::move(texts)) {}
RuleWatcher::~RuleWatcher() = default;

void RuleWatcher::setRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& settings) {
    setRules(std::deque<ZANTOPERFEVENT_CONF_SETTING>(settings.begin(), settings.end()));
}

void RuleWatcher::setRules(std::deque<ZANTOPERFEVENT_CONF_SETTING>&& settings) {
    // The rules watched so far by name (the first of a name, as a search in order finds).
    std::unordered_map<std::string_view, size_t> watchedByName;
    watchedByName.reserve(_rules.size());
    for (size_t i = 0; i < _rules.size(); ++i) {
        watchedByName.emplace(_rules[i]->rule->name, i);
    }
    std::vector<std::unique_ptr<Watched>> rules;
    rules.reserve(settings.size());
    for (; !settings.empty(); settings.pop_front()) {
        const ZANTOPERFEVENT_CONF_SETTING& setting = settings.front();
        const auto kept = watchedByName.find(setting.name);
        std::unique_ptr<Watched>* old =
            kept != watchedByName.end() ? &_rules[kept->second] : nullptr;
        std::shared_ptr<const RuleDescription> described =
            describeRule(setting, _appliance, &_texts);
        if (old != nullptr && *old && samePolicy(*(*old)->rule, setting)) {
            (*old)->rule = std::move(described);  // the free text may have changed
            rules.push_back(std::move(*old));
        } else {
            rules.push_back(std::make_unique<Watched>(std::move(described)));
        }
    }
    _rules = std::move(rules);
    // A rule changed may be the cause's cure; the next round asks every getter again.
    _standing.clear();
}

void RuleWatcher::prepareSegment() {
    _segmentBusy.clear();
    _segmentReset = false;
    if (!_segmentReady) {
        switch (tools::setUpSegment(true)) {
            case tools::SegmentSetup::Busy: {
                std::string holders;
                tools::accessLockBusy(holders);
                _segmentBusy = tools::accessLockBusyText(holders);
                return;
            }
            case tools::SegmentSetup::Reset:
                _segmentReset = true;
                break;
            case tools::SegmentSetup::Existing:
            case tools::SegmentSetup::Created:
                break;
        }
        _segmentReady = true;
    }
    for (const auto& rule : _rules) {
        if (!rule->seeded && !rule->seed()) {
            std::string holders;
            if (tools::accessLockBusy(holders)) {
                _segmentBusy = tools::accessLockBusyText(holders);
            }
            return;
        }
    }
}

std::vector<RuleWatcher::Probe> RuleWatcher::probesOf(const std::vector<Watched*>& due,
                                                      std::vector<size_t>& ret_probeOf) {
    std::vector<Probe> probes;
    ret_probeOf.assign(due.size(), 0);
    std::map<std::tuple<int, std::string_view, int>, size_t> probeIndex;
    probes.reserve(due.size());
    for (size_t i = 0; i < due.size(); ++i) {
        const RuleDescription& rule = *due[i]->rule;
        const auto key = std::make_tuple(rule.type, std::string_view(rule.object), rule.resource);
        const auto [at, added] = probeIndex.emplace(key, probes.size());
        if (added) {
            Probe probe;
            probe.kind = rule.kind;
            probe.type = rule.type;
            probe.object = rule.object;
            probe.resource = rule.resource;
            probes.push_back(std::move(probe));
        }
        ret_probeOf[i] = at->second;
    }
    return probes;
}

void RuleWatcher::measureDue(const std::vector<Watched*>& due) {
    std::vector<size_t> probeOf;
    std::vector<Probe> probes = probesOf(due, probeOf);

    const double now = steadySeconds();
    const std::vector<bool> kept = keepStandingCauses(probes, now);

    tools::ServiceWatch service;
    std::vector<Probe*> pausing;
    for (size_t i = 0; i < probes.size(); ++i) {
        if (!kept[i] && probes[i].pauses()) {
            pausing.push_back(&probes[i]);
        }
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < pausing.size(); i = next++) {
            pausing[i]->measure(service);
        }
    };
    std::vector<std::thread> workers;
    for (size_t i = 0; i < std::min(pausing.size(), kMaxWorkers); ++i) {
        workers.emplace_back(work);
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        if (!kept[i] && !probes[i].pauses()) {
            probes[i].measure(service);
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    recordStandingCauses(probes, kept, now);

    for (size_t i = 0; i < due.size(); ++i) {
        due[i]->measurement = probes[probeOf[i]].result;
        due[i]->measured = true;
    }
}

std::vector<bool> RuleWatcher::keepStandingCauses(std::vector<Probe>& probes, double now) {
    watchMountTable();
    std::vector<bool> kept(probes.size(), false);
    for (size_t i = 0; i < probes.size(); ++i) {
        const auto standing =
            _standing.find(std::make_tuple(probes[i].type, probes[i].object, probes[i].resource));
        if (standing == _standing.end()) {
            continue;
        }
        if (stillStands(standing->second, now)) {
            probes[i].result = standing->second.measurement;
            probes[i].result.time = std::chrono::system_clock::now();
            kept[i] = true;
        } else {
            _standing.erase(standing);
        }
    }
    return kept;
}

void RuleWatcher::recordStandingCauses(const std::vector<Probe>& probes,
                                       const std::vector<bool>& kept, double now) {
    for (size_t i = 0; i < probes.size(); ++i) {
        const tools::Measurement& result = probes[i].result;
        if (!kept[i] && !result.value && isStandingCause(result.reason.cause)) {
            _standing[std::make_tuple(probes[i].type, probes[i].object, probes[i].resource)] = {
                result, now, _mountTable};
        }
    }
}

void RuleWatcher::watchMountTable() {
    if (_mountInfo.get() < 0) {
        _mountInfo.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        return;
    }
    // The kernel reports a change of the mount namespace's table as POLLPRI (and POLLERR)
    // once per change, to each open file of it.
    pollfd changed{_mountInfo.get(), POLLPRI, 0};
    if (poll(&changed, 1, 0) == 1 && (changed.revents & (POLLPRI | POLLERR)) != 0) {
        ++_mountTable;
    }
}

bool RuleWatcher::stillStands(const StandingCause& standing, double now) const {
    if (now - standing.since > kStandingCauseSeconds) {
        return false;
    }
    if (standing.measurement.reason.cause == tools::NoValueCause::NoIscsiStatistics) {
        struct stat status {};
        return stat(tools::kIscsiStatisticsPath, &status) != 0;
    }
    return _mountInfo.get() >= 0 && standing.mountTable == _mountTable;
}

bool RuleWatcher::runRound(bool all, bool mark) {
    measureRound(all, mark);
    return markRound(nullptr);
}

void RuleWatcher::measureRound(bool all, bool mark) {
    const auto started = std::chrono::steady_clock::now();
    if (mark) {
        prepareSegment();
    } else {
        // Without marking, the state is read where it can be and never set up.
        for (const auto& rule : _rules) {
            if (!rule->seeded) {
                rule->seed();
            }
        }
    }
    const double now = steadySeconds();
    std::vector<Watched*> due;
    for (const auto& rule : _rules) {
        if (all || !rule->seeded || rule->policy.isDue(now)) {
            due.push_back(rule.get());
        }
    }
    measureDue(due);
    checkDue(due, now, mark);
    if (mark && ++_roundsSinceFullMarks >= kRoundsBetweenFullMarks) {
        _roundsSinceFullMarks = 0;
        for (const auto& rule : _rules) {
            rule->markPending = rule->markPending || rule->seeded;
        }
    }
    _marksDue = mark;

    _last.endedAt = std::chrono::system_clock::now();
    _last.durationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    _last.resourceMonitorAnswered = serviceAnswered(due);
}

bool RuleWatcher::markRound(RoundFigures* report) {
    const bool marked = !_marksDue || writeMarks();
    _marksDue = false;
    if (report != nullptr && report->rules.size() == _rules.size()) {
        for (size_t i = 0; i < _rules.size(); ++i) {
            describeMark(*_rules[i], report->rules[i]);
        }
    }
    return marked;
}

void RuleWatcher::describeMark(const Watched& rule, RuleFigures& ret_outcome) const {
    ret_outcome.marked = rule.seeded && !rule.markPending;
    ret_outcome.segmentState = _segmentBusy.empty() ? rule.segmentState : std::nullopt;
    ret_outcome.note.clear();
    if (!rule.seeded && rule.measured) {
        ret_outcome.note =
            _segmentBusy.empty() ? "waiting for the rule-reached state" : _segmentBusy;
    } else if (rule.markPending) {
        const std::string& why = _segmentBusy.empty() ? _markFailure : _segmentBusy;
        ret_outcome.note = "not marked" + (why.empty() ? "" : ": " + why);
    }
}

void RuleWatcher::checkDue(const std::vector<Watched*>& due, double now, bool mark) {
    for (Watched* rule : due) {
        if (!rule->seeded && mark) {
            continue;  // measured, but its state is not known yet
        }
        const bool hasValue = rule->measurement.value.has_value();
        rule->policy.check(hasValue ? *rule->measurement.value : -1.0, now);
        // No value changes nothing, the mark included; a state that the segment holds
        // already is not written again.
        if (hasValue && mark && rule->segmentState != rule->policy.reached()) {
            rule->markPending = true;
        }
    }
}

bool RuleWatcher::writeMarks() {
    bool marked = _segmentBusy.empty();
    _markFailure.clear();
    for (const auto& rule : _rules) {
        if (!rule->markPending || !_segmentBusy.empty()) {
            continue;
        }
        if (ZANTOPerfEventRuleReachedUpdate(rule->rule->name.c_str(), rule->policy.reached()) ==
            0) {
            rule->markPending = false;
            rule->segmentState = rule->policy.reached();
            continue;
        }
        marked = false;
        // Each mark waits for the lock for a while: once it is known to be held, the other
        // marks wait for the next round instead.
        std::string holders;
        if (tools::accessLockBusy(holders)) {
            _segmentBusy = tools::accessLockBusyText(holders);
        } else if (_markFailure.empty()) {
            _markFailure = tools::segmentFailureReason();
        }
    }
    return marked;
}

std::optional<bool> RuleWatcher::serviceAnswered(const std::vector<Watched*>& measured) {
    std::optional<bool> answered;
    for (const Watched* rule : measured) {
        const tools::Measurement& measurement = rule->measurement;
        // A rule that was not measured at all asked the service nothing.
        if (!needsResourceMonitor(rule->rule->kind) ||
            (!measurement.value && measurement.reason.cause == tools::NoValueCause::NotMeasured)) {
            continue;
        }
        const bool answer =
            measurement.value || measurement.reason.cause != tools::NoValueCause::ServiceDown;
        answered = answered.value_or(true) && answer;
    }
    return answered;
}

RoundFigures RuleWatcher::report() const {
    RoundFigures report;
    report.rules.reserve(_rules.size());
    report.endedAt = _last.endedAt;
    report.durationSeconds = _last.durationSeconds;
    report.resourceMonitorAnswered = _last.resourceMonitorAnswered;
    for (const auto& rule : _rules) {
        RuleFigures outcome;
        outcome.rule = rule->rule;
        outcome.checked = rule->measured;
        outcome.measurement = rule->measurement;
        if (rule->seeded) {
            outcome.state = rule->policy.reached();
            outcome.startMark = rule->startMark;
        }
        outcome.run = rule->policy.run();
        describeMark(*rule, outcome);
        report.rules.push_back(std::move(outcome));
    }
    return report;
}

}  // namespace zpe::monitor
