// zantoperfevent metrics: one round of the monitor, printed in Prometheus's text exposition
// format (exposition.h).

#include <string>
#include <vector>

#include "command.h"
#include "exposition.h"
#include "monitor.h"
#include "rule_records.h"

namespace zpe::cli {

namespace {

int metricsCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    const RoundFigures round = measureRulesOnce();
    const std::string text = renderExposition(round);
    std::fputs(text.c_str(), ctx.out);
    return kExitOk;
}

}  // namespace

int runMetrics(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"",
         "metrics",
         std::string("Measures the enabled rules of ") + kRuleFile +
             " once, marks them as\n"
             "'monitor --once' does, and prints the values, the rules' thresholds and marks\n"
             "and the round's time in Prometheus's text exposition format (version 0.0.4),\n"
             "in base units: ratios 0 to 1, bytes, bytes per second, seconds.\n",
         {},
         metricsCommand},
    };
    return runFamily(ctx, "metrics", "", commands, args);
}

}  // namespace zpe::cli
