/*
 * Turns timed measurements into a reached flag: check() first asks isDue(), then updates the run
 * and the flag that the next call builds on.
 */
#include "policy.h"

#include "output.h"

namespace zpe::monitor {

RulePolicy::RulePolicy(double threshold, int maxRetry, int minCheckSeconds, bool reached)
    : _threshold(threshold),
      _maxRetry(maxRetry < 1 ? 1 : maxRetry),
      _minCheckSeconds(minCheckSeconds < 0 ? 0 : minCheckSeconds),
      _reached(reached) {}

bool RulePolicy::isDue(double now) const {
    // With a minimum of 5 seconds and a check at 100.0, the next is due from 104.5.
    return !_checked || now - _lastCheck >= _minCheckSeconds - kEarlySlackSeconds;
}

bool RulePolicy::check(double value, double now) {
    if (!isDue(now)) {
        return false;
    }
    _checked = true;
    _lastCheck = now;
    if (tools::isNoValue(value)) {
        _run = 0;
        return true;
    }
    if (value >= _threshold) {
        // Capped at _maxRetry, so a long run cannot overflow the counter.
        if (_run < _maxRetry) {
            ++_run;
        }
        if (_run >= _maxRetry) {
            _reached = true;
        }
    } else {
        _run = 0;
        _reached = false;
    }
    return true;
}

}  // namespace zpe::monitor
