#ifndef ZPE_MONITOR_WATCHER_H
#define ZPE_MONITOR_WATCHER_H

// The rules that the monitor watches: each with its policy (policy.h), its last
// measurement and whether its state is marked in the shared rule-reached segment. A round
// measures each resource of each object that a due rule watches once, for all the rules on
// it (the 3-second measurements of services on worker threads, so that they overlap, the
// others meanwhile on the round's thread), feeds the values to the policies and writes the
// marks whose state changed.
//
// The segment's lock lies in /tmp, where any user may hold it: a segment that cannot be
// used while its lock is held is busy, and the watcher tries again on its next round; it
// resets only a segment that fails with its lock free.

#include <zantoperfevent/conf.h>

#include <zantoutil/unique_fd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "events.h"
#include "policy.h"
#include "round_figures.h"

namespace zpe::monitor {

class RuleWatcher {
  public:
    // The rules' severities and runbooks come from `texts`, for rules on `appliance`.
    explicit RuleWatcher(std::string appliance = "", EventTexts texts = {});
    ~RuleWatcher();
    RuleWatcher(const RuleWatcher&) = delete;
    RuleWatcher& operator=(const RuleWatcher&) = delete;

    // Watches `settings` from now on. A rule that was watched already, under the same name
    // and with the same threshold, max_retry and min_check, keeps its run of checks, its
    // state and its last measurement; any other starts afresh from its mark in the segment.
    // Every missing value is measured again at the next round.
    void setRules(const std::vector<ZANTOPERFEVENT_CONF_SETTING>& settings);
    // The same, taking the rules one at a time from the front of `settings`, so that the
    // records are never held twice whole: at 100,000 rules each copy is 125 MB.
    void setRules(std::deque<ZANTOPERFEVENT_CONF_SETTING>&& settings);
    size_t size() const { return _rules.size(); }

    // One round: measures every rule that is due (all of them with `all`), feeds the values
    // to the policies and, with `mark`, writes in the segment each mark whose state differs
    // from what the segment holds as far as the watcher knows, and every mark once in a
    // while (another process may have cleared one); a mark that could not be written is
    // written again on the next round, due or not. Returns whether every mark that was due
    // is written.
    bool runRound(bool all, bool mark);
    // The same in two steps, so that what a round found can be made durable before its
    // marks say so: measureRound measures and checks, and markRound writes the marks that
    // are due (with `mark`), bringing the marks' part of `report` (from report(), may be
    // null) up to date. markRound returns as runRound does.
    void measureRound(bool all, bool mark);
    bool markRound(RoundFigures* report);

    // The rules as the last round left them, in the order of setRules: the round's model
    // as far as the watcher knows it (completeRound adds the rest).
    RoundFigures report() const;

    // Why the segment could not be used in the last round (another process holds its
    // lock), or empty.
    const std::string& segmentBusy() const { return _segmentBusy; }
    // Why the last round could not write a mark with the lock free ("permission denied on
    // the rule-reached segment (key 6690, owned by uid 0): run as root"), or empty.
    const std::string& markFailure() const { return _markFailure; }
    // Whether the last round found the segment unusable and reset it.
    bool segmentWasReset() const { return _segmentReset; }

  private:
    struct Watched;
    struct Probe;
    void prepareSegment();
    // One probe for each object and resource that the rules `due` watch, and the probe of
    // each rule.
    static std::vector<Probe> probesOf(const std::vector<Watched*>& due,
                                       std::vector<size_t>& ret_probeOf);
    void measureDue(const std::vector<Watched*>& due);
    // Feeds the values of the rules measured at `now` to their policies; with `mark`, a
    // state that the segment does not hold yet is to be written.
    void checkDue(const std::vector<Watched*>& due, double now, bool mark);
    // Writes the marks that are due; false when one could not be written.
    bool writeMarks();
    // The marks' part of a rule's outcome: marked, the segment's state and the note.
    void describeMark(const Watched& rule, RuleFigures& ret_outcome) const;
    // Whether the resource-monitoring service answered the rules among `measured` that
    // ask it, or none when none of them did.
    static std::optional<bool> serviceAnswered(const std::vector<Watched*>& measured);

    // A missing value whose cause stands (no iSCSI statistics file, a volume with no block
    // device): its measurement is kept, and the failing getter, which logs each time it is
    // built or called, is not called again until the cause may have changed.
    struct StandingCause {
        tools::Measurement measurement;
        double since = 0;              // steady seconds
        std::uint64_t mountTable = 0;  // the mount table's generation then
    };
    // Whether the kept measurement still stands at `now`: the file has not appeared, the
    // mount table has not changed, and at most kStandingCauseSeconds have passed.
    bool stillStands(const StandingCause& standing, double now) const;
    // Counts the changes of the mount table that poll(2) reports on /proc/self/mountinfo.
    void watchMountTable();
    // The probes whose missing value still stands, given their kept measurement; forgets
    // those that may have changed.
    std::vector<bool> keepStandingCauses(std::vector<Probe>& probes, double now);
    // Keeps the measurements of the probes measured at `now` whose cause stands.
    void recordStandingCauses(const std::vector<Probe>& probes, const std::vector<bool>& kept,
                              double now);

    std::map<std::tuple<int, std::string, int>, StandingCause> _standing;
    UniqueFd _mountInfo;
    std::uint64_t _mountTable = 0;
    std::vector<std::unique_ptr<Watched>> _rules;
    bool _segmentReady = false;
    bool _segmentReset = false;
    std::string _segmentBusy;
    std::string _markFailure;
    unsigned _roundsSinceFullMarks = 0;
    bool _marksDue = false;
    std::string _appliance;
    EventTexts _texts;
    RoundFigures _last;  // the round's own figures, without its rules
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_WATCHER_H
