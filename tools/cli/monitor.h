#ifndef ZPE_CLI_MONITOR_H
#define ZPE_CLI_MONITOR_H

// The monitor's rounds, for the commands that need one without running the monitor.

#include "round_figures.h"

namespace zpe::cli {

// Measures every enabled rule once, marks it in the rule-reached state as `monitor --once`
// does, and returns the round. Throws Failure when there is no enabled rule.
RoundFigures measureRulesOnce();

}  // namespace zpe::cli

#endif  // ZPE_CLI_MONITOR_H
