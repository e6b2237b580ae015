#ifndef ZPE_MONITOR_POLICY_H
#define ZPE_MONITOR_POLICY_H

// The monitor's default policy for one rule, driven by (value, time) so that it runs
// without a clock:
//
// - A check is due at once, then `min_check` seconds after the previous check; a value
//   offered before that is not a check and changes nothing.
// - A value at or above the threshold extends the run of consecutive such checks; when the
//   run reaches `max_retry` checks the rule is reached. A `max_retry` below 1 counts as 1.
// - A value below the threshold ends the run and clears the rule at once.
// - -1.0, the getters' "no value", is a check without a measurement: it ends the run but
//   leaves the state as it was, so a reached rule stays reached until a value below the
//   threshold is measured, and a rule is never reached across a gap in its values.

namespace zpe::monitor {

class RulePolicy {
  public:
    // `reached` is the state that the rule starts in (the mark it has already).
    RulePolicy(double threshold, int maxRetry, int minCheckSeconds, bool reached = false);

    // Whether a check is due at `now`, in seconds on a steady clock.
    bool isDue(double now) const;
    // Feeds the value measured at `now`. Returns false, changing nothing, when no check is
    // due then; true when the value was taken as a check.
    bool check(double value, double now);

    bool reached() const { return _reached; }
    // Consecutive checks at or above the threshold, up to now.
    int run() const { return _run; }
    int maxRetry() const { return _maxRetry; }

  private:
    // A tick that fires this much early still counts, so that scheduling jitter does not
    // push a check into the next period.
    static constexpr double kEarlySlackSeconds = 0.5;

    double _threshold;
    int _maxRetry;
    int _minCheckSeconds;
    bool _reached;
    int _run = 0;
    bool _checked = false;
    double _lastCheck = 0.0;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_POLICY_H
